// quillpost-image-check: decodes one picture read from standard input and answers its media type on
// standard output ("image/png\n" and so on) or "refused\n". It runs as its own short-lived process so
// that a decoder fault on hostile bytes (a crash, runaway memory or time) ends this process only; the
// program treats anything but a clean answer as a refusal.
//
// Limits: the four formats by their leading bytes only; width and height at most 2048 pixels; at most
// 32 MiB of decoded pixels (and of PNG decoder memory); the first frame of an animation; any decoder
// error, warning or truncation refuses.

// jpeglib.h needs FILE declared first.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <gif_lib.h>
#include <png.h>
#include <sys/resource.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint32_t kMaxSide = 2048;
constexpr std::uint64_t kMaxDecodeBytes = 33'554'432;
constexpr std::size_t kMaxInput = 64u * 1024 * 1024;

bool dimensions_ok(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
  return width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide &&
         width * height * bytes_per_pixel <= kMaxDecodeBytes;
}

// ---- PNG ----

struct PngSource {
  std::string_view bytes;
  std::size_t at = 0;
};

void png_read(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (source->bytes.size() - source->at < length) png_longjmp(png, 1);
  std::memcpy(out, source->bytes.data() + source->at, length);
  source->at += length;
}

// Errors end the decoding quietly; warnings (bad CRCs, extra data) count as errors.
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

bool decode_png(std::string_view bytes) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  PngSource source{bytes, 0};
  std::vector<png_bytep> rows;
  std::vector<png_byte> pixels;
  bool ok = false;
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_error_fn(png, nullptr, &png_fail, &png_fail);
    png_set_read_fn(png, &source, &png_read);
    png_set_user_limits(png, kMaxSide, kMaxSide);
    png_set_chunk_malloc_max(png, kMaxDecodeBytes);
    png_read_info(png, info);
    const std::uint64_t width = png_get_image_width(png, info);
    const std::uint64_t height = png_get_image_height(png, info);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const std::uint64_t row_bytes = png_get_rowbytes(png, info);
    if (dimensions_ok(width, height, 1) && row_bytes * height <= kMaxDecodeBytes && row_bytes > 0) {
      pixels.resize(row_bytes * height);
      rows.resize(height);
      for (std::uint64_t y = 0; y < height; ++y) rows[y] = pixels.data() + y * row_bytes;
      png_read_image(png, rows.data());
      png_read_end(png, nullptr);
      ok = true;
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

// ---- JPEG ----

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }

void jpeg_message(j_common_ptr info, int level) {
  // Level -1 is a warning: corrupt or truncated data that the library would paper over.
  if (level < 0) jpeg_fail(info);
}

bool decode_jpeg(std::string_view bytes) {
  jpeg_decompress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = &jpeg_fail;
  error.manager.emit_message = &jpeg_message;
  std::vector<unsigned char> pixels;
  bool ok = false;
  if (setjmp(error.jump) == 0) {
    jpeg_create_decompress(&info);
    info.mem->max_memory_to_use = static_cast<long>(kMaxDecodeBytes);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK &&
        dimensions_ok(info.image_width, info.image_height, static_cast<std::uint64_t>(info.num_components))) {
      jpeg_start_decompress(&info);
      const std::uint64_t stride = std::uint64_t(info.output_width) * info.output_components;
      if (dimensions_ok(info.output_width, info.output_height,
                        static_cast<std::uint64_t>(info.output_components))) {
        pixels.resize(stride * info.output_height);
        while (info.output_scanline < info.output_height) {
          JSAMPROW row = pixels.data() + std::uint64_t(info.output_scanline) * stride;
          if (jpeg_read_scanlines(&info, &row, 1) != 1) std::longjmp(error.jump, 1);
        }
        jpeg_finish_decompress(&info);
        ok = true;
      }
    }
  }
  jpeg_destroy_decompress(&info);
  return ok;
}

// ---- GIF ----

struct GifSource {
  std::string_view bytes;
  std::size_t at = 0;
};

int gif_read(GifFileType* gif, GifByteType* out, int length) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  if (length < 0) return 0;
  const std::size_t n =
      std::min<std::size_t>(static_cast<std::size_t>(length), source->bytes.size() - source->at);
  std::memcpy(out, source->bytes.data() + source->at, n);
  source->at += n;
  return static_cast<int>(n);
}

bool decode_gif(std::string_view bytes) {
  GifSource source{bytes, 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&source, &gif_read, &error);
  if (gif == nullptr) return false;
  bool ok = false;
  if (dimensions_ok(gif->SWidth, gif->SHeight, 4)) {
    for (;;) {
      GifRecordType type{};
      if (DGifGetRecordType(gif, &type) == GIF_ERROR) break;
      if (type == TERMINATE_RECORD_TYPE) break;  // no frame at all
      if (type == EXTENSION_RECORD_TYPE) {
        int code = 0;
        GifByteType* extension = nullptr;
        if (DGifGetExtension(gif, &code, &extension) == GIF_ERROR) break;
        while (extension != nullptr) {
          if (DGifGetExtensionNext(gif, &extension) == GIF_ERROR) {
            extension = nullptr;
            type = TERMINATE_RECORD_TYPE;
          }
        }
        if (type == TERMINATE_RECORD_TYPE) break;
        continue;
      }
      if (type != IMAGE_DESC_RECORD_TYPE) break;
      if (DGifGetImageDesc(gif) == GIF_ERROR) break;
      const auto& frame = gif->Image;
      if (frame.Left < 0 || frame.Top < 0 || frame.Width < 1 || frame.Height < 1 ||
          frame.Left + frame.Width > gif->SWidth || frame.Top + frame.Height > gif->SHeight) {
        break;
      }
      if (gif->SColorMap == nullptr && frame.ColorMap == nullptr) break;
      std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
      bool lines_ok = true;
      for (int y = 0; y < frame.Height && lines_ok; ++y)
        lines_ok = DGifGetLine(gif, line.data(), frame.Width) == GIF_OK;
      ok = lines_ok;
      break;
    }
  }
  DGifCloseFile(gif, &error);
  return ok;
}

// ---- WebP ----

bool decode_webp(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return false;
  if (!dimensions_ok(static_cast<std::uint64_t>(features.width), static_cast<std::uint64_t>(features.height),
                     4))
    return false;
  if (features.has_animation) {
    WebPData input{data, bytes.size()};
    WebPAnimDecoderOptions options{};
    if (!WebPAnimDecoderOptionsInit(&options)) return false;
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&input, &options);
    if (decoder == nullptr) return false;
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    const bool ok =
        WebPAnimDecoderHasMoreFrames(decoder) && WebPAnimDecoderGetNext(decoder, &frame, &timestamp);
    WebPAnimDecoderDelete(decoder);
    return ok;
  }
  int width = 0;
  int height = 0;
  std::uint8_t* pixels = WebPDecodeRGBA(data, bytes.size(), &width, &height);
  if (pixels == nullptr) return false;
  WebPFree(pixels);
  return width == features.width && height == features.height;
}

std::optional<std::string_view> check(std::string_view bytes) {
  auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8)))
    return decode_png(bytes) ? "image/png" : std::optional<std::string_view>();
  if (starts(std::string_view("\xFF\xD8\xFF", 3)))
    return decode_jpeg(bytes) ? "image/jpeg" : std::optional<std::string_view>();
  if (starts("GIF87a") || starts("GIF89a"))
    return decode_gif(bytes) ? "image/gif" : std::optional<std::string_view>();
  if (bytes.size() >= 12 && starts("RIFF") && bytes.substr(8, 4) == "WEBP")
    return decode_webp(bytes) ? "image/webp" : std::optional<std::string_view>();
  return std::nullopt;
}

void limit_resources() {
  rlimit cpu{10, 10};
  setrlimit(RLIMIT_CPU, &cpu);
  rlimit files{0, 0};
  setrlimit(RLIMIT_FSIZE, &files);
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow memory needs far more address space than any decoding does.
  rlimit memory{512ull * 1024 * 1024, 512ull * 1024 * 1024};
  setrlimit(RLIMIT_AS, &memory);
#endif
}

}  // namespace

int main() {
  limit_resources();
  std::string input;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0) return 2;
    if (n == 0) break;
    if (input.size() + static_cast<std::size_t>(n) > kMaxInput) return 2;
    input.append(buffer, static_cast<std::size_t>(n));
  }
  const auto type = check(input);
  const std::string answer = type ? std::string(*type) + "\n" : std::string("refused\n");
  if (::write(1, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return 2;
  return 0;
}
