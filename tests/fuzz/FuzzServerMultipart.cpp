// The service's streaming multipart reader: a body gives the same parts whatever pieces it
// arrives in, and a body built from parts reads back as those parts.
#include "VLSHttpParse.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Part {
    std::string name, filename, data;
    bool operator==(const Part&) const = default;
};

struct Result {
    bool ok = true, complete = false;
    std::vector<Part> parts;
    bool operator==(const Result&) const = default;
};

Result parse(const std::string& boundary, const std::string& body, size_t piece) {
    Result r;
    vls::MultipartStream stream(
        boundary,
        [&](const httplib::MultipartFormData& f) {
            r.parts.push_back({f.name, f.filename, {}});
            return true;
        },
        [&](const char* d, size_t n) {
            if (r.parts.empty())
                abort(); // data before any part header
            r.parts.back().data.append(d, n);
            return true;
        });
    for (size_t off = 0; off < body.size() && r.ok; off += piece)
        r.ok = stream.feed(body.data() + off, std::min(piece, body.size() - off));
    r.complete = stream.complete();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const std::string boundary = "b0und-ary";
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t piece = 1 + data[0] % 61;

    // The input as a body: pieces do not change what is read.
    Result whole = parse(boundary, input, input.size() + 1);
    Result pieces = parse(boundary, input, piece);
    if (whole.ok && pieces.ok && !(whole == pieces))
        abort();

    // The input as parts (split at NUL): a body built from them reads back as them.
    std::vector<std::string> bodies;
    size_t start = 0;
    for (size_t i = 0; i <= input.size(); ++i)
        if (i == input.size() || input[i] == '\0') {
            bodies.push_back(input.substr(start, i - start));
            start = i + 1;
        }
    std::string body;
    std::vector<Part> expected;
    for (size_t i = 0; i < bodies.size() && i < 16; ++i) {
        if (bodies[i].find("\r\n--" + boundary) != std::string::npos)
            return 0; // a part holding the delimiter cannot be framed by it
        Part p{"p" + std::to_string(i), i % 2 ? "f" + std::to_string(i) : "", bodies[i]};
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"" +
                (p.filename.empty() ? "" : "; filename=\"" + p.filename + "\"") + "\r\n\r\n" + p.data +
                "\r\n";
        expected.push_back(p);
    }
    body += "--" + boundary + "--\r\n";
    Result back = parse(boundary, body, piece);
    if (!back.ok || !back.complete || !(back.parts == expected))
        abort();
    return 0;
}
