/*
 * Measures how repetitive a token window or a text is by compressing its bytes in memory and
 * dividing the plain size by the compressed size. Both public overloads reduce their input to a
 * byte range and pass it to one shared helper, which asks for the compressed length and divides. A
 * failed step comes back as positive infinity, which compares above every finite ratio.
 */
#include "DuduvizIze/Core/Text/TextUtilities.h"

#include <limits>
#include <optional>

#include <zlib.h>

#include "ZuvudiDedi/Logging.h"

namespace dz {

namespace {

// Raw DEFLATE (no zlib header or checksum), default level; the compressed byte count.
std::optional<std::size_t> deflatedSize(const unsigned char* bytes, std::size_t size) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        ZuvudiDedi::Logging::debug("Compression error:", stream.msg ? stream.msg : "deflateInit2 failed");
        return std::nullopt;
    }
    // deflateBound covers the worst case for input given in one piece, so the single Z_FINISH call
    // below can finish without a loop that grows the buffer.
    std::vector<unsigned char> output(deflateBound(&stream, static_cast<uLong>(size)) + 16);
    stream.next_in = const_cast<unsigned char*>(bytes);
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    const int status = deflate(&stream, Z_FINISH);
    const std::size_t produced = stream.total_out;
    deflateEnd(&stream);
    if (status != Z_STREAM_END) {
        ZuvudiDedi::Logging::debug("Compression error:", "deflate did not finish");
        return std::nullopt;
    }
    return produced;
}

float ratio(const unsigned char* bytes, std::size_t size) {
    // zlib counts in uInt. Half its range keeps the size cast exact and leaves room for the
    // slightly larger output buffer.
    if (size > std::numeric_limits<uInt>::max() / 2) return std::numeric_limits<float>::infinity();
    const auto compressed = deflatedSize(bytes, size);
    if (!compressed || *compressed == 0) return std::numeric_limits<float>::infinity();
    return static_cast<float>(size) / static_cast<float>(*compressed);
}

} // namespace

float TextUtilities::compressionRatio(const std::vector<std::int64_t>& tokens) {
    std::vector<unsigned char> bytes;
    bytes.reserve(tokens.size() * 4);
    for (std::int64_t token : tokens) {
        // Keeps the low 32 bits of the token; 50257 (0xC451) becomes the bytes 51 C4 00 00.
        const auto value = static_cast<std::uint32_t>(static_cast<std::int32_t>(token));
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<unsigned char>(value >> shift));
    }
    return ratio(bytes.data(), bytes.size());
}

float TextUtilities::compressionRatio(std::string_view text) {
    if (text.empty()) return std::numeric_limits<float>::infinity();
    return ratio(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

} // namespace dz
