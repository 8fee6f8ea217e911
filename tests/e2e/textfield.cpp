// A small application with one text field that keeps the keyboard focus. It reports on standard
// output, one line each: "ready" once the field has the focus, "text: <field>" on every change and
// "return: <field>" when Return is pressed in it. Line breaks inside the field are written as \n.
#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <cstdio>

namespace {

void report(const char* what, const QString& text) {
  QString t = text;
  t.replace("\\", "\\\\").replace("\n", "\\n");
  std::printf("%s: %s\n", what, t.toUtf8().constData());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLineEdit field;
  field.setWindowTitle("talvona-e2e-textfield");
  field.setMinimumWidth(600);
  field.move(0, 0);
  QObject::connect(&field, &QLineEdit::textChanged, [](const QString& t) { report("text", t); });
  QObject::connect(&field, &QLineEdit::returnPressed, [&field] { report("return", field.text()); });
  field.show();
  field.activateWindow();
  field.setFocus();
  // Without a window manager nobody hands out the focus: take it until the field has it.
  auto* grab = new QTimer(&field);
  QObject::connect(grab, &QTimer::timeout, [&field, grab] {
    if (field.hasFocus() && field.isActiveWindow()) {
      std::printf("ready %llu\n", static_cast<unsigned long long>(field.winId()));
      std::fflush(stdout);
      grab->stop();
      return;
    }
    field.activateWindow();
    field.setFocus();
  });
  grab->start(50);
  return app.exec();
}
