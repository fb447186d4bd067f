#include "core/bitmap_conversion.h"

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
// jerror.h after jpeglib.h: it needs its types.
#include <jerror.h>

#include <vector>

#include "common/file_util.h"
#include "common/regular_file.h"
#include "common/strings.h"

namespace dinerva {
namespace fs = std::filesystem;
namespace {

// Where the encoder's errors go: error_exit formats the message and jumps back to the
// setjmp in CompressRows, the only frame between here and libjpeg that we own.
struct JpegErrorTrap {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// A growing malloc'd buffer as libjpeg's destination. Owned (freed) by the caller of
// CompressRows, whatever way CompressRows ends.
struct JpegSink {
  jpeg_destination_mgr pub;
  unsigned char* data;
  size_t capacity;
  size_t size;
};

constexpr size_t kFirstSinkSize = 64 * 1024;

extern "C" {
static void TrapError(j_common_ptr cinfo) {
  auto* trap = reinterpret_cast<JpegErrorTrap*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, trap->message);
  std::longjmp(trap->jump, 1);
}
static void IgnoreMessage(j_common_ptr) {}

static void SinkInit(j_compress_ptr cinfo) {
  auto* sink = reinterpret_cast<JpegSink*>(cinfo->dest);
  sink->data = static_cast<unsigned char*>(std::malloc(kFirstSinkSize));
  if (sink->data == nullptr) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  sink->capacity = kFirstSinkSize;
  sink->pub.next_output_byte = sink->data;
  sink->pub.free_in_buffer = sink->capacity;
}
static boolean SinkGrow(j_compress_ptr cinfo) {
  auto* sink = reinterpret_cast<JpegSink*>(cinfo->dest);
  // libjpeg calls this only when the buffer is full.
  auto* bigger = static_cast<unsigned char*>(std::realloc(sink->data, sink->capacity * 2));
  if (bigger == nullptr) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  sink->data = bigger;
  sink->pub.next_output_byte = sink->data + sink->capacity;
  sink->pub.free_in_buffer = sink->capacity;
  sink->capacity *= 2;
  return TRUE;
}
static void SinkTerm(j_compress_ptr cinfo) {
  auto* sink = reinterpret_cast<JpegSink*>(cinfo->dest);
  sink->size = sink->capacity - sink->pub.free_in_buffer;
}
}

// Compresses `image` into `sink`. Holds only trivially destructible locals, so the longjmp
// from TrapError skips no destructor; returns false with `message` filled on failure.
bool CompressRows(const BmpImage& image, int quality, unsigned char* row, JpegSink* sink,
                  char* message) {
  jpeg_compress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  JpegErrorTrap trap;
  cinfo.err = jpeg_std_error(&trap.pub);
  trap.pub.error_exit = TrapError;
  trap.pub.output_message = IgnoreMessage;
  if (setjmp(trap.jump) != 0) {
    std::memcpy(message, trap.message, JMSG_LENGTH_MAX);
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  cinfo.dest = &sink->pub;
  sink->pub.init_destination = SinkInit;
  sink->pub.empty_output_buffer = SinkGrow;
  sink->pub.term_destination = SinkTerm;
  cinfo.image_width = static_cast<JDIMENSION>(image.width());
  cinfo.image_height = static_cast<JDIMENSION>(image.height());
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    image.ReadRow(static_cast<int>(cinfo.next_scanline), row);
    JSAMPROW rows[1] = {row};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

bool EndsWithBmp(const std::string& name) {
  return name.size() >= 4 && EqualsIgnoreCase(name.substr(name.size() - 4), ".bmp");
}

}  // namespace

std::string EncodeJpeg(const BmpImage& image, int quality) {
  std::vector<unsigned char> row(size_t(image.width()) * 3);
  JpegSink sink{};
  char message[JMSG_LENGTH_MAX] = {};
  const bool ok = CompressRows(image, quality, row.data(), &sink, message);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(sink.data), sink.size);
  std::free(sink.data);
  if (!ok) throw JpegError(std::string("JPEG encoder: ") + message);
  return out;
}

void ConvertBmpToJPGs(const fs::path& images_folder, Log& log) {
  try {
    std::error_code ec;
    if (!fs::is_directory(images_folder, ec)) return;
    std::vector<std::string> names;
    fs::directory_iterator it(images_folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::error_code ec2;
      if (name.empty() || name[0] == '.' || !EndsWithBmp(name) || it->is_directory(ec2)) continue;
      names.push_back(std::move(name));
    }
    if (ec) throw FileError("list " + images_folder.string() + ": " + ec.message());

    for (const std::string& name : names) {
      const fs::path path = images_folder / name;
      try {
        // A regular file only: a named pipe would hold the start-up for ever, and a link
        // would turn a picture from elsewhere into one the tablets fetch.
        FileRefusal refusal = FileRefusal::kNone;
        std::optional<std::string> bytes = ReadRegularFile(path, &refusal);
        if (!bytes) {
          throw FileError(refusal == FileRefusal::kLink || refusal == FileRefusal::kNotRegular
                              ? "the file " + RefusalText(refusal, 0)
                              : std::string("cannot read the file"));
        }
        const std::string jpeg = EncodeJpeg(BmpImage(*bytes), 80);
        // An existing picture of that name in another case is the one replaced, as on a
        // file system that ignores case.
        const std::string jpg_name = name.substr(0, name.size() - 3) + "jpg";
        WriteFileAtomic(IsPlainFileName(jpg_name) ? ResolveBelow(images_folder, jpg_name)
                                                  : images_folder / jpg_name,
                        jpeg);
      } catch (const std::exception& e) {
        log.WriteLog("ConvertBmpToJPGs: Convert file: " + path.string() + " | Error:" + e.what());
      }
    }
  } catch (const std::exception& e) {
    log.WriteLog(std::string("ConvertBmpToJPGs: Error: ") + e.what());
  }
}

}  // namespace dinerva
