// An append-only diagnostic text file of header lines the parsers did not recognise.
// Created owner-only, never through a symbolic link, capped at a size with one rotated copy.
// Lines are written in batches: at 16 KiB, on Flush, and when the object goes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vp {

class DiagnosticFile {
public:
    explicit DiagnosticFile(std::string path, std::uint64_t maxBytes = 1024 * 1024);
    // Appends one header line (name, ": ", raw value) followed by CR LF; credential-like
    // values are written as "<hidden>" (also behind a bare CR or LF inside the line), control
    // bytes and backslashes as \xHH. Failures are ignored.
    void AppendHeaderLine(std::string_view line);
    // Writes the lines still held.
    void Flush();
    const std::string& Path() const { return path_; }

    ~DiagnosticFile();
    DiagnosticFile(const DiagnosticFile&) = delete;
    DiagnosticFile& operator=(const DiagnosticFile&) = delete;

private:
    bool Open(); // the file stays open between lines

    std::string path_;
    std::uint64_t maxBytes_;
    int fd_ = -1;
    std::uint64_t size_ = 0; // of the file with the lines held
    std::string pending_;    // lines not yet written
};

} // namespace vp
