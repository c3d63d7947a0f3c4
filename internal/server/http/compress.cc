#include "internal/server/http/compress.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <csetjmp>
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

class GzipStream final : public StreamCompressor {
 public:
  explicit GzipStream(Allocator alloc) : alloc_(std::move(alloc)) {
    // zlib says so when an allocation fails (deflateInit2 takes all the
    // memory the stream needs at once). Each block carries its size in
    // front of it, so that the stream can say how much it holds.
    zs_.zalloc = [](voidpf opaque, uInt items, uInt size) -> voidpf {
      auto* self = static_cast<GzipStream*>(opaque);
      std::size_t n;
      if (__builtin_mul_overflow(std::size_t{items}, std::size_t{size}, &n) || n > SIZE_MAX - kHeader) {
        return nullptr;
      }
      void* raw = self->alloc_ ? self->alloc_(n + kHeader) : std::malloc(n + kHeader);
      if (raw == nullptr) return nullptr;
      auto* block = static_cast<unsigned char*>(raw);
      *reinterpret_cast<std::size_t*>(block) = n;
      self->bytes_ += n;
      return block + kHeader;
    };
    zs_.zfree = [](voidpf opaque, voidpf p) {
      if (p == nullptr) return;
      unsigned char* block = static_cast<unsigned char*>(p) - kHeader;
      static_cast<GzipStream*>(opaque)->bytes_ -= *reinterpret_cast<std::size_t*>(block);
      std::free(block);
    };
    zs_.opaque = this;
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
  size_t memory() const override { return bytes_; }

 private:
  static constexpr std::size_t kHeader = alignof(std::max_align_t);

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

  Allocator alloc_;  // constant after construction; zs_ points at it
  std::size_t bytes_ = 0;  // what zlib holds of the stream's memory
  z_stream zs_{};
  bool ok_ = false;
  bool initialised_ = false;
  bool finished_ = false;
};

// Brotli's encoder ends the process (exit(1), with no word said) when one
// of its own allocations fails, as one past an address-space limit does.
// Its memory comes from Alloc and Free instead: every block is kept on the
// stream's list, and an allocation that fails inside the encoder jumps back
// to the call into it (Step), which frees every block itself and drops the
// state, which is never touched again; the stream has failed. Nothing
// between the setjmp and the longjmp has a destructor to skip: the encoder
// is C, and Alloc holds no object.
class BrotliStream final : public StreamCompressor {
 public:
  BrotliStream(int quality, Allocator alloc) : alloc_(std::move(alloc)) {
    // A state that cannot be had is said by a null one (no jump is armed).
    state_ = BrotliEncoderCreateInstance(&BrotliStream::Alloc, &BrotliStream::Free, this);
    ok_ = state_ != nullptr && BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, quality) &&
          BrotliEncoderSetParameter(state_, BROTLI_PARAM_MODE, BROTLI_MODE_TEXT);
  }
  ~BrotliStream() override {
    if (state_ != nullptr) BrotliEncoderDestroyInstance(state_);
    FreeAll();
  }
  BrotliStream(const BrotliStream&) = delete;
  BrotliStream& operator=(const BrotliStream&) = delete;

  std::string Write(std::string_view data) override { return Run(data, BROTLI_OPERATION_PROCESS); }
  std::string Flush() override { return Run({}, BROTLI_OPERATION_FLUSH); }
  std::string Finish() override { return Run({}, BROTLI_OPERATION_FINISH); }
  bool failed() const override { return !ok_; }
  size_t memory() const override { return bytes_; }

 private:
  // What goes before each block the encoder is given: the list's links, in
  // a size that keeps the block aligned for any type.
  struct alignas(std::max_align_t) Block {
    Block* prev;
    Block* next;
    std::size_t size;  // what the encoder asked for
  };

  static void* Alloc(void* opaque, std::size_t n) {
    auto* self = static_cast<BrotliStream*>(opaque);
    void* raw = nullptr;
    if (n <= SIZE_MAX - sizeof(Block)) {
      raw = self->alloc_ ? self->alloc_(n + sizeof(Block)) : std::malloc(n + sizeof(Block));
    }
    if (raw == nullptr) {
      if (self->in_encoder_) std::longjmp(self->out_of_memory_, 1);
      return nullptr;
    }
    auto* block = static_cast<Block*>(raw);
    block->prev = nullptr;
    block->size = n;
    self->bytes_ += n;
    block->next = self->blocks_;
    if (self->blocks_ != nullptr) self->blocks_->prev = block;
    self->blocks_ = block;
    return block + 1;
  }

  static void Free(void* opaque, void* p) {
    if (p == nullptr) return;
    auto* self = static_cast<BrotliStream*>(opaque);
    Block* block = static_cast<Block*>(p) - 1;
    if (block->prev != nullptr) {
      block->prev->next = block->next;
    } else {
      self->blocks_ = block->next;
    }
    if (block->next != nullptr) block->next->prev = block->prev;
    self->bytes_ -= block->size;
    std::free(block);
  }

  void FreeAll() {
    while (blocks_ != nullptr) {
      Block* next = blocks_->next;
      std::free(blocks_);
      blocks_ = next;
    }
    bytes_ = 0;
  }

  // One call into the encoder; false when it failed or ran out of memory
  // (then the state is gone).
  bool Step(BrotliEncoderOperation op, size_t* avail_in, const uint8_t** next_in, size_t* avail_out,
            uint8_t** next_out) {
    if (setjmp(out_of_memory_) != 0) {
      in_encoder_ = false;
      state_ = nullptr;
      FreeAll();
      return false;
    }
    in_encoder_ = true;
    const BROTLI_BOOL done =
        BrotliEncoderCompressStream(state_, op, avail_in, next_in, avail_out, next_out, nullptr);
    in_encoder_ = false;
    return done == BROTLI_TRUE;
  }

  std::string Run(std::string_view data, BrotliEncoderOperation op) {
    std::string out;
    if (!ok_ || BrotliEncoderIsFinished(state_)) return out;
    size_t avail_in = data.size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(data.data());
    uint8_t buf[16384];
    while (true) {
      size_t avail_out = sizeof buf;
      uint8_t* next_out = buf;
      if (!Step(op, &avail_in, &next_in, &avail_out, &next_out)) {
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

  // Constant after construction.
  const Allocator alloc_;
  // Used by the one thread that feeds the stream.
  BrotliEncoderState* state_ = nullptr;
  bool ok_ = false;
  Block* blocks_ = nullptr;  // every block the encoder holds
  std::size_t bytes_ = 0;    // what the blocks hold for the encoder
  bool in_encoder_ = false;  // inside Step: a failed allocation jumps back
  std::jmp_buf out_of_memory_;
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

std::unique_ptr<StreamCompressor> StreamCompressor::New(ContentCoding coding, int quality, Allocator alloc) {
  if (coding == ContentCoding::kBrotli) return std::make_unique<BrotliStream>(quality, std::move(alloc));
  return std::make_unique<GzipStream>(std::move(alloc));
}

}  // namespace tarnwick::server
