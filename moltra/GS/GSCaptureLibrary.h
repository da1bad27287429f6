#pragma once

// The FFmpeg entry points the video capture calls, resolved by name from the libraries it opens when a
// recording starts. The records they take and return are read with the layouts of the headers this build
// was compiled with; a library whose major version differs from its header's is refused at load.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <string>

struct GSCaptureFunctions {
    // avcodec
    decltype(&::avcodec_find_encoder_by_name) avcodec_find_encoder_by_name;
    decltype(&::avcodec_find_encoder) avcodec_find_encoder;
    decltype(&::avcodec_alloc_context3) avcodec_alloc_context3;
    decltype(&::avcodec_open2) avcodec_open2;
    decltype(&::avcodec_free_context) avcodec_free_context;
    decltype(&::avcodec_send_frame) avcodec_send_frame;
    decltype(&::avcodec_receive_packet) avcodec_receive_packet;
    decltype(&::avcodec_parameters_from_context) avcodec_parameters_from_context;
    decltype(&::avcodec_get_hw_config) avcodec_get_hw_config;
    decltype(&::av_codec_iterate) av_codec_iterate;
    decltype(&::av_packet_alloc) av_packet_alloc;
    decltype(&::av_packet_free) av_packet_free;
    decltype(&::av_packet_rescale_ts) av_packet_rescale_ts;
    decltype(&::av_packet_unref) av_packet_unref;
    decltype(&::avcodec_version) avcodec_version;
    // avformat
    decltype(&::avformat_alloc_output_context2) avformat_alloc_output_context2;
    decltype(&::avformat_new_stream) avformat_new_stream;
    decltype(&::avformat_write_header) avformat_write_header;
    decltype(&::av_guess_format) av_guess_format;
    decltype(&::av_interleaved_write_frame) av_interleaved_write_frame;
    decltype(&::av_write_trailer) av_write_trailer;
    decltype(&::avformat_free_context) avformat_free_context;
    decltype(&::avformat_query_codec) avformat_query_codec;
    decltype(&::avio_open) avio_open;
    decltype(&::avio_closep) avio_closep;
    decltype(&::avformat_version) avformat_version;
    // avutil
    decltype(&::av_channel_layout_default) av_channel_layout_default;
    decltype(&::av_channel_layout_copy) av_channel_layout_copy;
    decltype(&::av_opt_set_chlayout) av_opt_set_chlayout;
    decltype(&::av_frame_alloc) av_frame_alloc;
    decltype(&::av_frame_get_buffer) av_frame_get_buffer;
    decltype(&::av_frame_free) av_frame_free;
    decltype(&::av_frame_make_writable) av_frame_make_writable;
    decltype(&::av_strerror) av_strerror;
    decltype(&::av_reduce) av_reduce;
    decltype(&::av_dict_parse_string) av_dict_parse_string;
    decltype(&::av_dict_get) av_dict_get;
    decltype(&::av_dict_free) av_dict_free;
    decltype(&::av_opt_set_int) av_opt_set_int;
    decltype(&::av_opt_set_sample_fmt) av_opt_set_sample_fmt;
    decltype(&::av_compare_ts) av_compare_ts;
    decltype(&::av_get_bytes_per_sample) av_get_bytes_per_sample;
    decltype(&::av_sample_fmt_is_planar) av_sample_fmt_is_planar;
    decltype(&::av_d2q) av_d2q;
    decltype(&::av_hwdevice_get_type_name) av_hwdevice_get_type_name;
    decltype(&::av_hwdevice_ctx_create) av_hwdevice_ctx_create;
    decltype(&::av_hwframe_ctx_alloc) av_hwframe_ctx_alloc;
    decltype(&::av_hwframe_ctx_init) av_hwframe_ctx_init;
    decltype(&::av_hwframe_transfer_data) av_hwframe_transfer_data;
    decltype(&::av_hwframe_get_buffer) av_hwframe_get_buffer;
    decltype(&::av_buffer_ref) av_buffer_ref;
    decltype(&::av_buffer_unref) av_buffer_unref;
    decltype(&::av_get_pix_fmt_name) av_get_pix_fmt_name;
    decltype(&::avutil_version) avutil_version;
    // swscale
    decltype(&::sws_getCachedContext) sws_getCachedContext;
    decltype(&::sws_scale) sws_scale;
    decltype(&::sws_freeContext) sws_freeContext;
    decltype(&::swscale_version) swscale_version;
    // swresample
    decltype(&::swr_alloc) swr_alloc;
    decltype(&::swr_init) swr_init;
    decltype(&::swr_free) swr_free;
    decltype(&::swr_convert) swr_convert;
    decltype(&::swr_next_pts) swr_next_pts;
    decltype(&::swresample_version) swresample_version;
};

namespace GSCapture {

// The entry points while the libraries are loaded (during a recording, and after a failed start), else
// null. A test may replace entries while no frame is being encoded.
GSCaptureFunctions* LoadedFunctions();

// The file name of a library by its name and major version; the default is
// SharedLibrary::GetVersionedFilename(name, major). Null restores the default.
using LibraryNamer = std::string (*)(const char* name, int major);
void SetLibraryNamer(LibraryNamer namer);

}  // namespace GSCapture
