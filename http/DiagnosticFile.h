// An append-only diagnostic text file of header lines the parsers did not recognise.
// Written only while it is a regular file of this process's user with no other name (it is
// created owner-only when missing, opened without following a symbolic link and checked once
// open); anything else standing at its path is left alone, and the log is told once.
// Capped at a size with one rotated copy. Lines are written in batches: at 16 KiB, on Flush,
// and when the object goes.
#pragma once

#include "platform/Files.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vp {

class DiagnosticFile {
public:
    explicit DiagnosticFile(std::string path, std::uint64_t maxBytes = 1024 * 1024);
    // Appends one header line (name, ": ", raw value) followed by CR LF; credential-like
    // values are written as "<hidden>" (HideCredentialLine), control bytes and backslashes
    // as \xHH. Failures are ignored.
    void AppendHeaderLine(std::string_view line);
    // Writes the lines still held.
    void Flush();
    const std::string& Path() const { return path_; }
    // Where the line saying that the file is left alone goes (once).
    void SetLogSink(std::function<void(const std::string&)> sink) { logSink_ = std::move(sink); }
    // Something other than a file of ours stands at the path: nothing is written any more.
    bool Refused() const { return refused_; }

    ~DiagnosticFile();
    DiagnosticFile(const DiagnosticFile&) = delete;
    DiagnosticFile& operator=(const DiagnosticFile&) = delete;

private:
    bool Open(); // the file stays open between lines
    void Refuse(const std::string& why);

    std::string path_;
    std::uint64_t maxBytes_;
    platform::UniqueFd fd_;
    bool refused_ = false;
    std::uint64_t size_ = 0; // of the file with the lines held
    std::string pending_;    // lines not yet written
    std::function<void(const std::string&)> logSink_;
};

} // namespace vp
