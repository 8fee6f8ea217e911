// Text to speech without the network: espeak-ng speaks into memory, FFmpeg's libmp3lame encoder
// and its MP3 muxer turn that into an MP3 file in memory.
#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/engines.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace backend {

namespace {

// espeak-ng keeps its state in globals: one synthesis at a time, process-wide.
std::mutex& espeak_mu = *new std::mutex;
bool espeak_ready = false;
int espeak_rate = 0;
std::vector<std::int16_t>* espeak_sink = nullptr;  // where the callback puts samples (under espeak_mu)

int collect(short* wav, int count, espeak_EVENT*) {
  if (wav && count > 0 && espeak_sink) espeak_sink->insert(espeak_sink->end(), wav, wav + count);
  return 0;  // go on
}

struct VoiceRow {
  const char* id;  // the identifiers the program offers for a fixed voice
  const char* lang;
  const char* espeak;
};
constexpr VoiceRow VOICES[] = {
    {"talvonaVoiceDeLeonie", "de", "de+f3"}, {"talvonaVoiceEnOliver", "en", "en"},
    {"talvonaVoiceFrLouise", "fr", "fr+f3"}, {"talvonaVoiceItGiulia", "it", "it+f3"},
    {"talvonaVoiceEsJavier", "es", "es"},    {"talvonaVoicePlMarcin", "pl", "pl"},
};

std::string av_error(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

void check(int err, const char* what) {
  if (err < 0) throw SpeechError(std::string(what) + ": " + av_error(err));
}

struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FormatFree {
  void operator()(AVFormatContext* f) const { avformat_free_context(f); }
};
struct IoFree {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

#if LIBAVFORMAT_VERSION_MAJOR >= 61
int append(void* opaque, const std::uint8_t* buf, int size) {
#else
int append(void* opaque, std::uint8_t* buf, int size) {
#endif
  static_cast<std::string*>(opaque)->append(reinterpret_cast<const char*>(buf),
                                            static_cast<std::size_t>(size));
  return size;
}

}  // namespace

std::optional<std::string> speech_voice_for_id(std::string_view id) {
  for (const auto& v : VOICES)
    if (id == v.id) return std::string(v.espeak);
  return std::nullopt;
}

std::optional<std::string> speech_voice_for_lang(std::string_view lang) {
  for (const auto& v : VOICES)
    if (lang == v.lang) return std::string(v.espeak);
  return std::nullopt;
}

Speech synthesize(std::string_view text, const std::string& voice) {
  std::lock_guard lock(espeak_mu);
  if (!espeak_ready) {
    int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
    if (rate <= 0) throw SpeechError("espeak-ng cannot start (is espeak-ng-data installed?)");
    espeak_SetSynthCallback(collect);
    espeak_rate = rate;
    espeak_ready = true;
  }
  if (espeak_SetVoiceByName(voice.c_str()) != EE_OK) throw SpeechError("espeak-ng has no voice " + voice);
  Speech out;
  out.rate = espeak_rate;
  espeak_sink = &out.samples;
  const std::string t(text);
  espeak_ERROR rc =
      espeak_Synth(t.c_str(), t.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
  espeak_sink = nullptr;
  if (rc != EE_OK) throw SpeechError("espeak-ng could not speak the text");
  return out;
}

std::string encode_mp3(const Speech& speech) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });

  const AVCodec* codec = avcodec_find_encoder_by_name("libmp3lame");
  if (!codec) throw SpeechError("FFmpeg was built without the libmp3lame encoder");
  std::unique_ptr<AVCodecContext, CodecFree> enc(avcodec_alloc_context3(codec));
  if (!enc) throw SpeechError("cannot allocate the MP3 encoder");
  enc->sample_fmt = AV_SAMPLE_FMT_S16P;  // one channel: the same bytes as interleaved samples
  enc->sample_rate = speech.rate;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  check(av_channel_layout_copy(&enc->ch_layout, &mono), "channel layout");
  enc->bit_rate = 64000;
  enc->time_base = AVRational{1, speech.rate};
  check(avcodec_open2(enc.get(), codec, nullptr), "cannot open the MP3 encoder");

  std::string out;
  AVFormatContext* raw_fmt = nullptr;
  check(avformat_alloc_output_context2(&raw_fmt, nullptr, "mp3", nullptr), "no MP3 muxer");
  std::unique_ptr<AVFormatContext, FormatFree> fmt(raw_fmt);
  AVStream* stream = avformat_new_stream(fmt.get(), nullptr);
  if (!stream) throw SpeechError("cannot add the audio stream");
  check(avcodec_parameters_from_context(stream->codecpar, enc.get()), "stream parameters");
  stream->time_base = enc->time_base;

  constexpr int IO_BUFFER = 1 << 15;
  auto* io_buf = static_cast<unsigned char*>(av_malloc(IO_BUFFER));
  if (!io_buf) throw SpeechError("out of memory");
  std::unique_ptr<AVIOContext, IoFree> io(
      avio_alloc_context(io_buf, IO_BUFFER, 1, &out, nullptr, append, nullptr));
  if (!io) {
    av_free(io_buf);
    throw SpeechError("out of memory");
  }
  fmt->pb = io.get();
  fmt->flags |= AVFMT_FLAG_CUSTOM_IO;

  // Memory cannot be seeked back into: no Xing header that would need updating at the end.
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "write_xing", "0", 0);
  int err = avformat_write_header(fmt.get(), &opts);
  av_dict_free(&opts);
  check(err, "cannot start the MP3 file");

  std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!pkt || !frame) throw SpeechError("out of memory");

  auto drain = [&] {
    for (;;) {
      int rc = avcodec_receive_packet(enc.get(), pkt.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      check(rc, "MP3 encoding failed");
      av_packet_rescale_ts(pkt.get(), enc->time_base, stream->time_base);
      pkt->stream_index = stream->index;
      check(av_interleaved_write_frame(fmt.get(), pkt.get()), "cannot write the MP3 file");
    }
  };

  const int frame_size = enc->frame_size > 0 ? enc->frame_size : 1152;
  const bool small_last = (codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
  const std::size_t total = speech.samples.size();
  for (std::size_t at = 0; at < total; at += static_cast<std::size_t>(frame_size)) {
    const int n = static_cast<int>(std::min<std::size_t>(frame_size, total - at));
    av_frame_unref(frame.get());
    frame->format = enc->sample_fmt;
    frame->sample_rate = enc->sample_rate;
    frame->nb_samples = small_last ? n : frame_size;
    check(av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout), "channel layout");
    check(av_frame_get_buffer(frame.get(), 0), "out of memory");
    std::memset(frame->data[0], 0, static_cast<std::size_t>(frame->nb_samples) * sizeof(std::int16_t));
    std::memcpy(frame->data[0], speech.samples.data() + at,
                static_cast<std::size_t>(n) * sizeof(std::int16_t));
    frame->pts = static_cast<std::int64_t>(at);
    check(avcodec_send_frame(enc.get(), frame.get()), "MP3 encoding failed");
    drain();
  }
  check(avcodec_send_frame(enc.get(), nullptr), "MP3 encoding failed");
  drain();
  check(av_write_trailer(fmt.get()), "cannot finish the MP3 file");
  avio_flush(io.get());
  fmt->pb = nullptr;
  return out;
}

}  // namespace backend
