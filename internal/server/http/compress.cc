#include "internal/server/http/compress.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/base/utf8.h"

namespace tarnwick::server {

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Counts what a compressor's library allocates for it, so that a reply
// can say how much memory its compressor holds. Each block carries its
// size in front of it.
struct AllocCount {
  static constexpr size_t kHeader = alignof(std::max_align_t);

  static void* Alloc(void* opaque, size_t n) {
    auto* block = static_cast<unsigned char*>(std::malloc(n + kHeader));
    if (block == nullptr) return nullptr;
    *reinterpret_cast<size_t*>(block) = n;
    static_cast<AllocCount*>(opaque)->bytes += n;
    return block + kHeader;
  }
  static void Free(void* opaque, void* p) {
    if (p == nullptr) return;
    unsigned char* block = static_cast<unsigned char*>(p) - kHeader;
    static_cast<AllocCount*>(opaque)->bytes -= *reinterpret_cast<size_t*>(block);
    std::free(block);
  }

  size_t bytes = 0;
};

class GzipStream final : public StreamCompressor {
 public:
  GzipStream() {
    zs_.opaque = &count_;
    zs_.zalloc = [](voidpf opaque, uInt items, uInt size) -> voidpf {
      return AllocCount::Alloc(opaque, static_cast<size_t>(items) * size);
    };
    zs_.zfree = [](voidpf opaque, voidpf p) { AllocCount::Free(opaque, p); };
    // 15 + 16: the gzip wrapper around a full-sized window.
    ok_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    initialised_ = ok_;
  }
  ~GzipStream() override {
    if (initialised_) deflateEnd(&zs_);
  }

  std::string Write(std::string_view data) override { return Run(data, Z_NO_FLUSH); }
  std::string Flush() override { return Run({}, Z_SYNC_FLUSH); }
  std::string Finish() override { return Run({}, Z_FINISH); }
  bool failed() const override { return !ok_; }
  size_t memory() const override { return count_.bytes; }

 private:
  std::string Run(std::string_view data, int flush) {
    std::string out;
    if (!ok_ || finished_) return out;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    char buf[16384];
    while (true) {
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof buf;
      const int rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) {
        ok_ = false;
        return {};
      }
      out.append(buf, sizeof buf - zs_.avail_out);
      if (rc == Z_STREAM_END) {
        finished_ = true;
        break;
      }
      // Done when the input is taken and the output did not fill the
      // buffer (deflate has nothing more to give for this flush mode).
      if (zs_.avail_in == 0 && zs_.avail_out != 0) break;
    }
    return out;
  }

  AllocCount count_;
  z_stream zs_{};
  bool ok_ = false;
  bool initialised_ = false;
  bool finished_ = false;
};

class BrotliStream final : public StreamCompressor {
 public:
  explicit BrotliStream(int quality)
      : state_(BrotliEncoderCreateInstance(&AllocCount::Alloc, &AllocCount::Free, &count_)) {
    ok_ = state_ != nullptr && BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, quality) &&
          BrotliEncoderSetParameter(state_, BROTLI_PARAM_MODE, BROTLI_MODE_TEXT);
  }
  ~BrotliStream() override {
    if (state_ != nullptr) BrotliEncoderDestroyInstance(state_);
  }

  std::string Write(std::string_view data) override { return Run(data, BROTLI_OPERATION_PROCESS); }
  std::string Flush() override { return Run({}, BROTLI_OPERATION_FLUSH); }
  std::string Finish() override { return Run({}, BROTLI_OPERATION_FINISH); }
  bool failed() const override { return !ok_; }
  size_t memory() const override { return count_.bytes; }

 private:
  std::string Run(std::string_view data, BrotliEncoderOperation op) {
    std::string out;
    if (!ok_ || BrotliEncoderIsFinished(state_)) return out;
    size_t avail_in = data.size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(data.data());
    uint8_t buf[16384];
    while (true) {
      size_t avail_out = sizeof buf;
      uint8_t* next_out = buf;
      if (!BrotliEncoderCompressStream(state_, op, &avail_in, &next_in, &avail_out, &next_out, nullptr)) {
        ok_ = false;
        return {};
      }
      out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
      // A full buffer may leave work undone that the encoder does not
      // count as pending output: another round is asked for then.
      if (op == BROTLI_OPERATION_FINISH) {
        if (BrotliEncoderIsFinished(state_)) break;
      } else if (avail_in == 0 && avail_out != 0 && !BrotliEncoderHasMoreOutput(state_)) {
        break;
      }
    }
    return out;
  }

  AllocCount count_;  // before state_, which is made with it
  BrotliEncoderState* state_;
  bool ok_ = false;
};

}  // namespace

std::string_view ContentCodingName(ContentCoding coding) {
  return coding == ContentCoding::kBrotli ? "br" : "gzip";
}

std::optional<ContentCoding> PickContentCoding(std::string_view accept_encoding) {
  // Each coding is accepted, refused (q=0) or not named; "*" stands for
  // the codings not named, so that it never overrides a refusal.
  bool br = false, gzip = false, star = false, gzip_named = false;
  while (!accept_encoding.empty()) {
    std::size_t comma = accept_encoding.find(',');
    std::string_view item = TrimSpace(accept_encoding.substr(0, comma));
    accept_encoding =
        comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    std::string_view coding = TrimSpace(item.substr(0, item.find(';')));
    bool refused = false;
    for (std::size_t semi = item.find(';'); semi != std::string_view::npos; semi = item.find(';', semi + 1)) {
      std::string_view param = TrimSpace(item.substr(semi + 1, item.find(';', semi + 1) - semi - 1));
      if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        // q=0, q=0.0, q=0.000: refused; any other weight accepts.
        std::string_view weight = param.substr(2);
        refused = weight.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    std::string name = base::AsciiLower(coding);
    if (name == "gzip" || name == "x-gzip") gzip_named = true;
    if (refused) continue;
    if (name == "br") br = true;
    if (name == "gzip" || name == "x-gzip") gzip = true;
    if (name == "*") star = true;
  }
  if (br) return ContentCoding::kBrotli;
  if (gzip || (star && !gzip_named)) return ContentCoding::kGzip;
  return std::nullopt;
}

bool CompressibleContentType(std::string_view content_type) {
  std::string type = base::AsciiLower(TrimSpace(content_type.substr(0, content_type.find(';'))));
  if (type == "text/event-stream") return false;
  return type.starts_with("text/") || type == "application/json" || type == "application/manifest+json" ||
         type == "image/svg+xml" || type == "application/wasm" || type == "application/javascript" ||
         type == "application/xml";
}

std::optional<std::string> CompressBytes(std::string_view data, ContentCoding coding, int quality) {
  std::unique_ptr<StreamCompressor> c = StreamCompressor::New(coding, quality);
  std::string out = c->Write(data);
  out += c->Finish();
  if (c->failed()) return std::nullopt;
  return out;
}

std::unique_ptr<StreamCompressor> StreamCompressor::New(ContentCoding coding, int quality) {
  if (coding == ContentCoding::kBrotli) return std::make_unique<BrotliStream>(quality);
  return std::make_unique<GzipStream>();
}

}  // namespace tarnwick::server
