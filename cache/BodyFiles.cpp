#include "cache/BodyFiles.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace vp {

namespace fs = std::filesystem;

namespace {

// A variant's entry in BodyFilesShared::writingVariants.
std::string WritingVariant(const std::string& resource, const std::string& varyValues)
{
    return resource + '\0' + varyValues;
}

} // namespace

std::string IncomingPath(const std::string& path, std::int64_t serial)
{
    return path + "%T" + std::to_string(serial);
}

// ---- one body being written ----------------------------------------------------------------

BodyWrite& BodyWrite::operator=(BodyWrite&& other) noexcept
{
    if (this == &other)
        return *this;
    Abandon();
    files_ = std::exchange(other.files_, nullptr);
    resource_ = std::move(other.resource_);
    varyValues_ = std::move(other.varyValues_);
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
    serial_ = other.serial_;
    fileNumber_ = std::exchange(other.fileNumber_, 0);
    written_ = other.written_;
    expected_ = other.expected_;
    reserved_ = std::exchange(other.reserved_, 0);
    lastWrite_ = other.lastWrite_;
    superseded_ = std::move(other.superseded_);
    return *this;
}

bool BodyWrite::Append(std::string_view octets, DateTime now)
{
    if (!files_ || Superseded() || !files_->numbers_.Write(fileNumber_, octets))
        return false;
    written_ += static_cast<std::int64_t>(octets.size());
    lastWrite_ = now;
    return true;
}

std::string BodyWrite::Close()
{
    if (!files_)
        return "no body is being written";
    if (!files_->numbers_.Flush(fileNumber_))
        return "the body file could not be flushed";
    const bool closed = files_->numbers_.Close(fileNumber_);
    fileNumber_ = 0;
    if (!closed)
        return "the body file could not be closed";
    std::error_code ec;
    if (!Cache_Regular_File(file_, files_->root_) || static_cast<std::int64_t>(fs::file_size(file_, ec)) != written_ ||
        ec)
        return "the body file was removed or changed while it was written";
    return {};
}

bool BodyWrite::MoveIntoPlace()
{
    if (!files_ || ::rename(file_.c_str(), path_.c_str()) != 0)
        return false;
    file_ = path_;
    return true;
}

void BodyWrite::Reserve(std::int64_t octets)
{
    if (files_)
        files_->shared_->bytesBeingStored += octets - reserved_;
    reserved_ = octets;
}

void BodyWrite::Keep()
{
    if (files_)
        Release();
}

void BodyWrite::Abandon()
{
    if (!files_)
        return;
    CloseFile();
    // A file of its own, or, once in place, the copy's name (unless a newer body took it).
    if (file_ != path_ || !Superseded())
        Cache_File_Remove(file_, files_->root_); // before another body may take the name
    Release();
}

void BodyWrite::CloseFile()
{
    if (fileNumber_ != 0)
        files_->numbers_.Close(fileNumber_);
    fileNumber_ = 0;
}

void BodyWrite::Release()
{
    CloseFile();
    {
        // Only the entries that are still this body's: a newer one may hold the names now.
        const std::lock_guard<SharedLock> lock(files_->shared_->lock);
        auto erase = [this](std::map<std::string, BodyFilesShared::Superseded>& map, const std::string& name) {
            const auto it = map.find(name);
            if (it != map.end() && it->second == superseded_)
                map.erase(it);
        };
        erase(files_->shared_->writingFiles, path_);
        erase(files_->shared_->writingVariants, WritingVariant(resource_, varyValues_));
    }
    Reserve(0);
    files_ = nullptr;
    superseded_.reset();
}

bool BodyWrite::StalledFor(DateTime now, std::int64_t stallSeconds) const
{
    return files_ && AgeSeconds(lastWrite_, now) >= stallSeconds;
}

// ---- the body files of a store -------------------------------------------------------------

void BodyFiles::Share(std::shared_ptr<BodyFilesShared> shared)
{
    numbers_.Share(shared->fileNumbers);
    shared_ = std::move(shared);
}

std::optional<BodyWrite> BodyFiles::Create(const std::string& path, std::int64_t serial, const std::string& resource,
                                           const std::string& varyValues, std::int64_t expected, DateTime now,
                                           int* error)
{
    const std::string file = IncomingPath(path, serial);
    const int number = numbers_.CreateForAppend(file, error);
    if (number == 0)
        return std::nullopt;
    BodyWrite write;
    write.files_ = this;
    write.resource_ = resource;
    write.varyValues_ = varyValues;
    write.path_ = path;
    write.file_ = file;
    write.serial_ = serial;
    write.fileNumber_ = number;
    write.lastWrite_ = now;
    write.expected_ = expected;
    write.superseded_ = std::make_shared<std::atomic<bool>>(false);
    {
        const std::lock_guard<SharedLock> lock(shared_->lock);
        shared_->writingFiles.insert_or_assign(path, write.superseded_);
        shared_->writingVariants.insert_or_assign(WritingVariant(resource, varyValues), write.superseded_);
    }
    write.Reserve(expected);
    return write;
}

bool BodyFiles::MakeFolders(const CacheNames& names, std::vector<std::string>* removed, std::string* why)
{
    return CreateLocal_Path(
        names, root_, [this](const std::string& file) { return !BeingWritten(file); }, removed, why);
}

std::string BodyFiles::ClearPlace(const std::string& path)
{
    std::error_code ec;
    const fs::file_type standing = fs::symlink_status(path, ec).type();
    if (standing == fs::file_type::regular)
        Cache_File_Remove(path, root_);
    else if (standing != fs::file_type::not_found)
        return "something other than a file stands at " + path;
    return {};
}

bool BodyFiles::Remove(const std::string& path)
{
    return Cache_File_Remove(path, root_);
}

std::optional<std::string> BodyFiles::Supersede(const std::string& resource, const std::string& varyValues)
{
    const std::lock_guard<SharedLock> lock(shared_->lock);
    const auto variant = shared_->writingVariants.find(WritingVariant(resource, varyValues));
    if (variant == shared_->writingVariants.end())
        return std::nullopt;
    const BodyFilesShared::Superseded flag = variant->second;
    flag->store(true);
    shared_->writingVariants.erase(variant);
    std::optional<std::string> path;
    for (auto it = shared_->writingFiles.begin(); it != shared_->writingFiles.end();) {
        if (it->second == flag) {
            path = it->first;
            it = shared_->writingFiles.erase(it);
        } else {
            ++it;
        }
    }
    return path;
}

bool BodyFiles::BeingWritten(const std::string& path) const
{
    const std::lock_guard<SharedLock> lock(shared_->lock);
    return shared_->writingFiles.count(path) != 0;
}

Eviction BodyFiles::MakeRoom(std::int64_t needed, std::int64_t limit, const std::string& keep,
                             const EvictionSource& source)
{
    Eviction out;
    const std::int64_t busy = BytesBeingStored();
    if (busy + needed > limit)
        return out; // removing every complete copy would not make room
    while (source.storedBytes() + busy + needed > limit) {
        const std::vector<std::pair<std::string, std::int64_t>> victims = source.leastUsed();
        const std::int64_t before = source.storedBytes();
        for (const auto& [path, bytes] : victims) {
            if (source.storedBytes() + busy + needed <= limit)
                break;
            if (path == keep)
                continue;
            source.removeRows(path);
            if (!BeingWritten(path))
                Remove(path);
            ++out.copies;
            out.bytes += bytes;
        }
        if (source.storedBytes() == before)
            return out; // nothing left to remove
    }
    out.room = true;
    return out;
}

} // namespace vp
