// The in-process AAC encoder: what it writes is an MPEG-4 file that FFmpeg's demuxer and decoder
// read back as the audio that went in, piece-by-piece encoding gives the same file as encoding the
// whole recording, and every failure leaves the WAV payload as the upload.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "fakes/speech_like.h"
#include "providers/providers.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace {

// What FFmpeg makes of an MPEG-4 file in memory: the sample rate, the channel count and the samples
// of its first audio stream as floats.
struct Decoded {
  int rate = 0;
  int channels = 0;
  std::vector<float> samples;
};

struct Input {
  std::string_view bytes;
  std::size_t pos = 0;
  static int read(void* o, std::uint8_t* buf, int size) {
    auto* in = static_cast<Input*>(o);
    std::size_t n = std::min(in->bytes.size() - in->pos, static_cast<std::size_t>(size));
    if (n == 0) return AVERROR_EOF;
    std::memcpy(buf, in->bytes.data() + in->pos, n);
    in->pos += n;
    return static_cast<int>(n);
  }
  static std::int64_t seek(void* o, std::int64_t off, int whence) {
    auto* in = static_cast<Input*>(o);
    const auto size = static_cast<std::int64_t>(in->bytes.size());
    if ((whence & ~AVSEEK_FORCE) == AVSEEK_SIZE) return size;
    std::int64_t to = whence == SEEK_CUR   ? static_cast<std::int64_t>(in->pos) + off
                      : whence == SEEK_END ? size + off
                                           : off;
    if (to < 0 || to > size) return AVERROR(EINVAL);
    in->pos = static_cast<std::size_t>(to);
    return to;
  }
};

Decoded decode_mp4(std::string_view file) {
  Decoded out;
  Input in{file};
  auto* buf = static_cast<unsigned char*>(av_malloc(4096));
  AVIOContext* io = avio_alloc_context(buf, 4096, 0, &in, &Input::read, nullptr, &Input::seek);
  AVFormatContext* fmt = avformat_alloc_context();
  fmt->pb = io;
  const AVInputFormat* mp4 = av_find_input_format("mp4");
  EXPECT_GE(avformat_open_input(&fmt, nullptr, mp4, nullptr), 0);
  EXPECT_GE(avformat_find_stream_info(fmt, nullptr), 0);
  int si = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  EXPECT_GE(si, 0);
  AVStream* st = fmt->streams[si];
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  EXPECT_EQ(st->codecpar->codec_id, AV_CODEC_ID_AAC);
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(dec, st->codecpar);
  EXPECT_GE(avcodec_open2(dec, codec, nullptr), 0);
  out.rate = dec->sample_rate;
  out.channels = dec->ch_layout.nb_channels;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* fr = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(dec, fr) >= 0) {
      EXPECT_EQ(fr->format, AV_SAMPLE_FMT_FLTP);
      const auto* s = reinterpret_cast<const float*>(fr->extended_data[0]);
      out.samples.insert(out.samples.end(), s, s + fr->nb_samples);
      av_frame_unref(fr);
    }
  };
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == si) {
      EXPECT_GE(avcodec_send_packet(dec, pkt), 0);
      drain();
    }
    av_packet_unref(pkt);
  }
  avcodec_send_packet(dec, nullptr);
  drain();
  av_frame_free(&fr);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avformat_close_input(&fmt);
  av_freep(&io->buffer);
  avio_context_free(&io);
  return out;
}

double rms_pcm(const std::string& pcm) {
  double sum = 0;
  const std::size_t n = pcm.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    std::int16_t s;
    std::memcpy(&s, pcm.data() + 2 * i, 2);
    sum += (s / 32768.0) * (s / 32768.0);
  }
  return n ? std::sqrt(sum / static_cast<double>(n)) : 0;
}

double rms(const std::vector<float>& v) {
  double sum = 0;
  for (float f : v) sum += static_cast<double>(f) * f;
  return v.empty() ? 0 : std::sqrt(sum / static_cast<double>(v.size()));
}

// Feeds `pcm` in pieces of random length (odd lengths included, so samples split between pieces).
void feed_in_pieces(providers::AacStream& enc, std::string_view pcm, unsigned seed, std::size_t max_piece) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> len(0, max_piece);
  for (std::size_t at = 0; at < pcm.size();) {
    std::size_t n = std::min(len(rng), pcm.size() - at);
    ASSERT_TRUE(enc.feed(pcm.substr(at, n)));
    at += n;
  }
}

TEST(AacStream, DecodesBackToTheSameLengthAndLoudnessOfAudio) {
  for (double secs : {0.5, 3.0, 61.0}) {
    const std::string pcm = fakes::speech_like_pcm(secs);
    const std::string wav = providers::_wav_from_pcm(pcm);
    auto [body, type] = providers::_compress_audio(wav);
    ASSERT_EQ(type, "audio/mp4") << secs;
    EXPECT_LT(body.size(), wav.size() / 5) << secs;
    EXPECT_EQ(body.substr(4, 4), "ftyp") << secs;
    EXPECT_NE(body.find("moov"), std::string::npos) << secs;

    Decoded d = decode_mp4(body);
    EXPECT_EQ(d.rate, 16000) << secs;
    EXPECT_EQ(d.channels, 1) << secs;
    const auto n = static_cast<long>(pcm.size() / 2);
    // The encoder's priming is trimmed by the file's edit list; at most one frame of slack remains.
    EXPECT_NEAR(static_cast<double>(d.samples.size()), static_cast<double>(n), 1024.0) << secs;
    EXPECT_NEAR(rms(d.samples), rms_pcm(pcm), 0.25 * rms_pcm(pcm)) << secs;
  }
}

TEST(AacStream, PieceByPieceGivesTheSameFileAsTheWholeRecording) {
  const std::string pcm = fakes::speech_like_pcm(7.3);
  const std::string wav = providers::_wav_from_pcm(pcm);
  const std::string whole = providers::_compress_audio(wav).first;
  ASSERT_EQ(whole.substr(4, 4), "ftyp");

  struct Case {
    const char* what;
    std::size_t fed_while_recording;  // the rest is left for the end
    std::size_t max_piece;
  } cases[] = {
      {"tiny pieces, all before the end", pcm.size(), 7},
      {"blocks of a microphone, a tail left", pcm.size() - 11201, 2048},
      {"nothing before the end", 0, 1},
      {"one odd byte before the end", 1, 1},
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    auto enc = providers::AacStream::create();
    ASSERT_TRUE(enc) << c.what;
    feed_in_pieces(*enc, std::string_view(pcm).substr(0, c.fed_while_recording), seed++, c.max_piece);
    EXPECT_EQ(enc->fed(), c.fed_while_recording) << c.what;
    auto [body, type] = providers::_compress_audio(wav, providers::COMPRESS_LIMIT, enc.get());
    EXPECT_EQ(type, "audio/mp4") << c.what;
    EXPECT_TRUE(body == whole) << c.what << ": " << body.size() << " bytes against " << whole.size();
    EXPECT_FALSE(enc->ok()) << c.what << ": finished once, the encoder takes nothing more";
  }
}

TEST(AacStream, AnyFailureUploadsTheWavPayload) {
  const std::string pcm = fakes::speech_like_pcm(2.0);
  const std::string wav = providers::_wav_from_pcm(pcm);
  struct Case {
    const char* what;
    std::string payload;
    std::function<std::unique_ptr<providers::AacStream>()> prepare;
  } cases[] = {
      {"output past the encoder's memory bound", wav,
       [&] {
         auto e = providers::AacStream::create(2000);
         e->feed(pcm);
         EXPECT_FALSE(e->ok());
         return e;
       }},
      {"fed more than the recording holds", wav,
       [&] {
         auto e = providers::AacStream::create();
         e->feed(pcm + std::string(64, '\0'));
         return e;
       }},
      {"already finished", wav,
       [&] {
         auto e = providers::AacStream::create();
         e->feed(pcm);
         EXPECT_FALSE(e->finish().empty());
         return e;
       }},
      {"compressed form not smaller", providers::_wav_from_pcm(pcm.substr(0, 320)),
       [] { return providers::AacStream::create(); }},
      {"shorter than a header", "RIFF", [] { return providers::AacStream::create(); }},
  };
  for (const auto& c : cases) {
    auto enc = c.prepare();
    ASSERT_TRUE(enc) << c.what;
    auto [body, type] = providers::_compress_audio(c.payload, providers::COMPRESS_LIMIT, enc.get());
    EXPECT_EQ(type, "audio/wav") << c.what;
    EXPECT_TRUE(body == c.payload) << c.what;
  }
  // Without a prepared encoder the short payloads go as they are too.
  for (const std::string& payload : {providers::_wav_from_pcm(pcm.substr(0, 320)), std::string("RIFF")}) {
    auto [body, type] = providers::_compress_audio(payload);
    EXPECT_EQ(type, "audio/wav");
    EXPECT_TRUE(body == payload);
  }
}

}  // namespace
