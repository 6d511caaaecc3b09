// Parsers of outside bytes used by the file service, kept apart so that they can be fuzzed on
// their own: the streaming multipart/form-data reader, the boundary of a Content-Type and the
// Range header of a download.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

namespace vls {

// A multipart/form-data body parsed as it streams in, with the rules of cpp-httplib's own parser
// (the body starts with the first boundary, header lines end at an empty line, a
// Content-Disposition names the part, the last boundary is followed by "--"). The library's
// parser copies and scans the body byte by byte, which costs more than digesting it; here the
// delimiter is found with memchr-speed searches and part data is handed on in large pieces.
class MultipartStream {
public:
    MultipartStream(std::string boundary, httplib::MultipartContentHeader onHeader,
                    httplib::ContentReceiver onData)
        : dashBoundary_("--" + boundary), delimiter_("\r\n--" + boundary), onHeader_(std::move(onHeader)),
          onData_(std::move(onData)) {}

    // False when the body is malformed or a callback refused; nothing more is parsed then.
    bool feed(const char* data, size_t n) {
        if (failed_)
            return false;
        buf_.append(data, n);
        bool ok = parse();
        buf_.erase(0, pos_); // only an unparsed tail shorter than a delimiter or a header stays
        pos_ = 0;
        failed_ = !ok;
        return ok;
    }
    bool complete() const { return state_ == State::Done; }

private:
    enum class State { First, Headers, Body, AfterDelimiter, Done };

    std::string_view rest() const { return std::string_view(buf_).substr(pos_); }

    bool parse() {
        for (;;) {
            std::string_view r = rest();
            switch (state_) {
            case State::First: {
                std::string first = dashBoundary_ + "\r\n";
                if (r.size() < first.size())
                    return true;
                if (r.substr(0, first.size()) != first)
                    return false;
                pos_ += first.size();
                startPart();
                break;
            }
            case State::Headers: {
                size_t eol = r.find("\r\n");
                if (eol == std::string_view::npos)
                    return r.size() <= kMaxHeaderLine;
                if (eol > kMaxHeaderLine)
                    return false;
                if (eol == 0) {
                    pos_ += 2;
                    if (!onHeader_(part_))
                        return false;
                    state_ = State::Body;
                    break;
                }
                headerLine(std::string(r.substr(0, eol)));
                pos_ += eol + 2;
                break;
            }
            case State::Body: {
                if (r.size() < delimiter_.size())
                    return true;
                size_t at = r.find(delimiter_);
                if (at == std::string_view::npos) {
                    // Everything but a tail that may begin the delimiter is part data.
                    size_t len = r.size() - delimiter_.size();
                    if (len > 0 && !onData_(r.data(), len))
                        return false;
                    pos_ += len;
                    return true;
                }
                if (at > 0 && !onData_(r.data(), at))
                    return false;
                pos_ += at + delimiter_.size();
                state_ = State::AfterDelimiter;
                break;
            }
            case State::AfterDelimiter:
                if (r.size() < 2)
                    return true;
                if (r.substr(0, 2) == "\r\n") {
                    pos_ += 2;
                    startPart();
                    break;
                }
                if (r.size() < 4)
                    return true;
                if (r.substr(0, 4) != "--\r\n")
                    return true;    // waits for more, as the library does; never completes
                pos_ = buf_.size(); // the epilogue is ignored
                state_ = State::Done;
                return true;
            case State::Done:
                pos_ = buf_.size();
                return true;
            }
        }
    }

    void startPart() {
        part_ = httplib::MultipartFormData();
        state_ = State::Headers;
    }

    void headerLine(const std::string& line) {
        static const std::string contentType = "content-type:";
        if (line.size() >= contentType.size() &&
            std::equal(contentType.begin(), contentType.end(), line.begin(),
                       [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
            size_t b = line.find_first_not_of(" \t", contentType.size());
            size_t e = line.find_last_not_of(" \t");
            part_.content_type = b == std::string::npos ? "" : line.substr(b, e - b + 1);
            return;
        }
        static const std::regex disposition(
            R"~(^Content-Disposition:\s*form-data;\s*name="(.*?)"(?:;\s*filename="(.*?)")?(?:;\s*filename\*=\S+)?\s*$)~",
            std::regex_constants::icase);
        std::smatch m;
        if (std::regex_match(line, m, disposition)) {
            part_.name = m[1];
            part_.filename = m[2];
        }
    }

    static constexpr size_t kMaxHeaderLine = 8192;
    std::string dashBoundary_, delimiter_;
    httplib::MultipartContentHeader onHeader_;
    httplib::ContentReceiver onData_;
    httplib::MultipartFormData part_;
    State state_ = State::First;
    std::string buf_;
    size_t pos_ = 0;
    bool failed_ = false;
};

// The boundary parameter of a multipart Content-Type, as cpp-httplib reads it.
inline std::string multipartBoundary(const std::string& contentType) {
    auto pos = contentType.find("boundary=");
    if (pos == std::string::npos)
        return {};
    std::string b = contentType.substr(pos + 9);
    if (b.size() >= 2 && b.front() == '"' && b.back() == '"')
        b = b.substr(1, b.size() - 2);
    return b;
}

// The byte range a download answers: the whole file (200), one range (206, first..last
// inclusive) or none that the file can satisfy (416). One range is honoured ("bytes=a-",
// "bytes=a-b", "bytes=-n"); a list or another unit gives the whole file.
struct ByteRange {
    int status = 200;
    uint64_t first = 0, last = 0;
};

inline ByteRange parseRange(const std::string& header, uint64_t size) {
    ByteRange r;
    r.last = size ? size - 1 : 0;
    auto number = [](const std::string& s, uint64_t& v) {
        if (s.empty() || s.size() > 19 ||
            !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        v = std::stoull(s);
        return true;
    };
    if (header.rfind("bytes=", 0) != 0 || header.find(',') != std::string::npos)
        return r;
    std::string spec = header.substr(6);
    size_t dash = spec.find('-');
    if (dash == std::string::npos)
        return r;
    std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
    uint64_t va = 0, vb = 0;
    bool okA = number(a, va), okB = number(b, vb);
    if (a.empty() && okB) { // the last vb bytes
        if (vb == 0 || size == 0) {
            r.status = 416;
            return r;
        }
        r.status = 206;
        r.first = vb >= size ? 0 : size - vb;
        return r;
    }
    if (!okA)
        return r; // a non-numeric end reads as an open end, as before
    if (okB && vb < va)
        return r; // unsatisfiable syntax: the whole file
    if (va >= size) {
        r.status = 416;
        return r;
    }
    r.status = 206;
    r.first = va;
    if (okB)
        r.last = std::min(vb, r.last);
    return r;
}

} // namespace vls
