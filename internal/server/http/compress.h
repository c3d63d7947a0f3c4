// Content codings of replies: which coding a client accepts, which replies
// are worth compressing, and the gzip and Brotli compressors, both in one
// piece and as a stream that a long reply is fed through as it is written.
//
// Thread safety: the free functions may be called from any thread; a
// StreamCompressor belongs to one reply and is used by one thread at a time.
#ifndef TARNWICK_INTERNAL_SERVER_HTTP_COMPRESS_H_
#define TARNWICK_INTERNAL_SERVER_HTTP_COMPRESS_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::server {

enum class ContentCoding { kGzip, kBrotli };

// The header value of a coding: "gzip" or "br".
std::string_view ContentCodingName(ContentCoding coding);

// The coding of a compressible reply for a request whose Accept-Encoding is
// `accept_encoding`: Brotli when it is accepted, else gzip, else none (q=0
// refuses a coding; "*" stands for gzip when gzip is not named itself).
std::optional<ContentCoding> PickContentCoding(std::string_view accept_encoding);

// Whether a body of this content type is worth compressing: text and the
// text-like formats (JSON, scripts, SVG, WASM). Images, fonts and archives
// are compressed already. An event stream is text but excluded: its events
// must reach the client as they are written.
bool CompressibleContentType(std::string_view content_type);

// Bodies smaller than this are sent as they are: compressing them saves
// less than the coding's headers take.
inline constexpr std::size_t kMinCompressedSize = 1024;

// `data` compressed whole; nullopt when the compressor fails. `quality` is
// Brotli's (0-11); gzip always uses zlib's default level.
std::optional<std::string> CompressBytes(std::string_view data, ContentCoding coding, int quality);

// A compressor fed piece by piece. Each call returns the compressed bytes
// that are ready; Flush makes everything fed so far decodable by the
// client, Finish ends the stream. After a failure (failed()) every call
// returns "".
class StreamCompressor {
 public:
  // Where a compressor takes its memory from: a block that std::free
  // releases, or null when there is none (memory has run out).
  using Allocator = std::function<void*(std::size_t)>;

  // `alloc` (none: std::malloc) gives the compressor's memory. When it gives
  // none the stream fails (failed()), its memory is released, and the
  // process goes on: no coding's library is left to end it.
  static std::unique_ptr<StreamCompressor> New(ContentCoding coding, int quality, Allocator alloc = nullptr);
  virtual ~StreamCompressor() = default;

  virtual std::string Write(std::string_view data) = 0;
  virtual std::string Flush() = 0;
  virtual std::string Finish() = 0;
  virtual bool failed() const = 0;
  // The bytes the compressor's state takes now (it grows with the first
  // pieces fed: a Brotli stream to about 26 MiB, a gzip one 260 KiB).
  virtual size_t memory() const { return 0; }
};

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_HTTP_COMPRESS_H_
