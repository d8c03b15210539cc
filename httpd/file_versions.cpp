#include "file_versions.h"

namespace zorvik::httpd {

namespace {

std::size_t cost_of(const std::string& relative_path, const Reply& reply)
{
    return relative_path.size() + reply.bytes->size();
}

} // namespace

const FileVersions::Version* FileVersions::View::find(const std::string& relative_path)
{
    if (generation_ != store_.generation_.load(std::memory_order_acquire)) {
        versions_ = store_.newer_than(generation_);
    }
    const auto found = versions_->find(relative_path);
    return found == versions_->end() ? nullptr : &found->second;
}

void FileVersions::View::keep(const std::string& relative_path, const Version& version)
{
    // While a file settles every request reads it again: the version kept
    // already, byte for byte, changes nothing and costs no lock. Equal
    // identities alone are not enough (two rewrites within a clock tick).
    if (const Version* kept = find(relative_path);
        kept != nullptr && kept->identity == version.identity && kept->settled == version.settled &&
        *kept->reply.bytes == *version.reply.bytes) {
        return;
    }
    const std::size_t cost = cost_of(relative_path, version.reply);
    const std::lock_guard<std::mutex> lock(store_.mutex_);
    const Versions& current = *store_.versions_;
    const auto found = current.find(relative_path);
    const std::size_t old_cost =
        found == current.end() ? 0 : cost_of(relative_path, found->second.reply);
    if (store_.bytes_ - old_cost + cost > kMaxBytes) {
        if (found != current.end()) {
            // An older version than the one read is no stand-in.
            auto versions = std::make_shared<Versions>(current);
            versions->erase(relative_path);
            store_.bytes_ -= old_cost;
            store_.publish(std::move(versions));
        }
        return;
    }
    auto versions = std::make_shared<Versions>(current);
    (*versions)[relative_path] = version;
    store_.bytes_ = store_.bytes_ - old_cost + cost;
    store_.publish(std::move(versions));
}

void FileVersions::View::forget(const std::string& relative_path)
{
    // Every 404 comes here: the lock only for a path that may be kept.
    if (find(relative_path) == nullptr) {
        return;
    }
    const std::lock_guard<std::mutex> lock(store_.mutex_);
    const Versions& current = *store_.versions_;
    const auto found = current.find(relative_path);
    if (found == current.end()) {
        return;
    }
    store_.bytes_ -= cost_of(relative_path, found->second.reply);
    auto versions = std::make_shared<Versions>(current);
    versions->erase(relative_path);
    store_.publish(std::move(versions));
}

std::shared_ptr<const FileVersions::Versions> FileVersions::newer_than(std::uint64_t& generation)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    generation = generation_.load(std::memory_order_relaxed);
    return versions_;
}

void FileVersions::publish(std::shared_ptr<const Versions> versions)
{
    versions_ = std::move(versions);
    generation_.fetch_add(1, std::memory_order_release);
}

} // namespace zorvik::httpd
