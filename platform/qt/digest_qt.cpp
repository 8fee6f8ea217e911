#include "platform/qt/digest_qt.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <algorithm>

namespace platform {

std::array<unsigned char, 32> qt_sha256(std::string_view bytes) {
  const QByteArray md = QCryptographicHash::hash(
      QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())), QCryptographicHash::Sha256);
  std::array<unsigned char, 32> out{};
  std::copy_n(reinterpret_cast<const unsigned char*>(md.constData()), std::min<qsizetype>(md.size(), 32),
              out.begin());
  return out;
}

}  // namespace platform
