// FFmpeg's libraries, loaded on first use. Loading libavformat and
// libavcodec maps well over a hundred shared objects and takes tens of
// milliseconds and a large part of the address space: the jobs that need
// no container (a bare encode, info, check, profiles) should not pay for
// it. So kxpcm is not linked against them; it links this file instead,
// which defines each libav function that the container room calls as a
// forwarder to the real one, found with dlopen()/dlsym() the first time
// any of them is called. The tests link the real libraries in its place.
//
// A libav function called anywhere in the container room needs its row in
// the table below (the tool's link fails on a missing one, naming it).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include "support/lazy_library.h"

namespace kxpcm_tool {
namespace {

#define KX_AV_STR2(x) #x
#define KX_AV_STR(x) KX_AV_STR2(x)
#define KX_AV_LIB(lib, MAJOR)                                                                                          \
  lazy_library lib("lib" #lib ".so." KX_AV_STR(MAJOR), "lib" #lib KX_AV_STR(MAJOR),                                    \
                   "containers are read and written through FFmpeg's libraries")

// The sonames the tool was built against, and the Debian packages that
// hold them.
KX_AV_LIB(avutil, LIBAVUTIL_VERSION_MAJOR);
KX_AV_LIB(avcodec, LIBAVCODEC_VERSION_MAJOR);
KX_AV_LIB(avformat, LIBAVFORMAT_VERSION_MAJOR);

} // namespace
} // namespace kxpcm_tool

// libavutil
KX_LAZY_FN(avutil, void, av_channel_layout_default, (AVChannelLayout * ch_layout, int nb_channels),
           (ch_layout, nb_channels))
KX_LAZY_FREE(avutil, av_dict_free, (AVDictionary * *m), (m))
KX_LAZY_FN(avutil, AVDictionaryEntry *, av_dict_get,
           (const AVDictionary *m, const char *key, const AVDictionaryEntry *prev, int flags), (m, key, prev, flags))
KX_LAZY_FN(avutil, int, av_dict_set, (AVDictionary * *pm, const char *key, const char *value, int flags),
           (pm, key, value, flags))
KX_LAZY_FN(avutil, int, av_dict_set_int, (AVDictionary * *pm, const char *key, int64_t value, int flags),
           (pm, key, value, flags))
KX_LAZY_FREE(avutil, av_free, (void *ptr), (ptr))
KX_LAZY_FREE(avutil, av_freep, (void *ptr), (ptr))
KX_LAZY_FN(avutil, void, av_log_set_callback, (void (*callback)(void *, int, const char *, va_list)), (callback))
KX_LAZY_FN(avutil, void *, av_malloc, (size_t size), (size))
KX_LAZY_FN(avutil, int64_t, av_rescale_q, (int64_t a, AVRational bq, AVRational cq), (a, bq, cq))
KX_LAZY_FN(avutil, int64_t, av_rescale_q_rnd, (int64_t a, AVRational bq, AVRational cq, enum AVRounding rnd),
           (a, bq, cq, rnd))
KX_LAZY_FN(avutil, int, av_strerror, (int errnum, char *errbuf, size_t errbuf_size), (errnum, errbuf, errbuf_size))

// libavcodec
KX_LAZY_FN(avcodec, AVPacket *, av_packet_alloc, (void), ())
KX_LAZY_FREE(avcodec, av_packet_free, (AVPacket * *pkt), (pkt))
KX_LAZY_FREE(avcodec, av_packet_unref, (AVPacket * pkt), (pkt))
KX_LAZY_FN(avcodec, const char *, avcodec_get_name, (enum AVCodecID id), (id))

// libavformat
KX_LAZY_FN(avformat, const AVInputFormat *, av_find_input_format, (const char *short_name), (short_name))
KX_LAZY_FN(avformat, const AVOutputFormat *, av_guess_format,
           (const char *short_name, const char *filename, const char *mime_type), (short_name, filename, mime_type))
KX_LAZY_FN(avformat, int, av_read_frame, (AVFormatContext * s, AVPacket *pkt), (s, pkt))
KX_LAZY_FN(avformat, int, av_write_frame, (AVFormatContext * s, AVPacket *pkt), (s, pkt))
KX_LAZY_FN(avformat, int, av_write_trailer, (AVFormatContext * s), (s))
KX_LAZY_FN(avformat, AVFormatContext *, avformat_alloc_context, (void), ())
KX_LAZY_FN(avformat, int, avformat_alloc_output_context2,
           (AVFormatContext * *ctx, const AVOutputFormat *oformat, const char *format_name, const char *filename),
           (ctx, oformat, format_name, filename))
KX_LAZY_FREE(avformat, avformat_close_input, (AVFormatContext * *s), (s))
KX_LAZY_FN(avformat, int, avformat_find_stream_info, (AVFormatContext * ic, AVDictionary **options), (ic, options))
KX_LAZY_FREE(avformat, avformat_free_context, (AVFormatContext * s), (s))
KX_LAZY_FN(avformat, AVStream *, avformat_new_stream, (AVFormatContext * s, const AVCodec *c), (s, c))
KX_LAZY_FN(avformat, int, avformat_open_input,
           (AVFormatContext * *ps, const char *url, const AVInputFormat *fmt, AVDictionary **options),
           (ps, url, fmt, options))
KX_LAZY_FN(avformat, unsigned, avformat_version, (void), ())
KX_LAZY_FN(avformat, int, avformat_write_header, (AVFormatContext * s, AVDictionary **options), (s, options))
KX_LAZY_FN(avformat, AVIOContext *, avio_alloc_context,
           (unsigned char *buffer, int buffer_size, int write_flag, void *opaque,
            int (*read_packet)(void *opaque, uint8_t *buf, int buf_size),
            int (*write_packet)(void *opaque, uint8_t *buf, int buf_size),
            int64_t (*seek)(void *opaque, int64_t offset, int whence)),
           (buffer, buffer_size, write_flag, opaque, read_packet, write_packet, seek))
KX_LAZY_FREE(avformat, avio_context_free, (AVIOContext * *s), (s))
KX_LAZY_FN(avformat, int, avio_feof, (AVIOContext * s), (s))
KX_LAZY_FN(avformat, void, avio_flush, (AVIOContext * s), (s))
KX_LAZY_FN(avformat, int64_t, avio_seek, (AVIOContext * s, int64_t offset, int whence), (s, offset, whence))
KX_LAZY_FN(avformat, int64_t, avio_size, (AVIOContext * s), (s))
