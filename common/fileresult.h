#pragma once

#include "diagnostics.h"
#include "filefailure.h"

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

namespace zorvik {

// What every read and write of a file gives back in both programs: either
// the value (nothing, for a write) or the FileFailure that says why not.
//
// The rules:
// - A result must be looked at ([[nodiscard]]): a write that failed is
//   never shown as done, and a caller that truly goes on whatever happened
//   says so with reportFailure().
// - `if (result)` or ok() first; value() only on success, failure() only on
//   failure (asserted).
// - The operations print nothing: the caller reports a failure once, with
//   one line on standard error (reportFailure(), which writes
//   failure().line()), and, where the user must act, a box that names the
//   file and gives failure().plainReason().
template <typename T = void> class [[nodiscard]] FileResult
{
public:
    // Implicit, so that an operation returns its value or its failure as is.
    // cppcheck-suppress noExplicitConstructor
    FileResult(T value) : outcome(std::in_place_index<0>, std::move(value)) {}
    // cppcheck-suppress noExplicitConstructor
    FileResult(const FileFailure& failure) : outcome(std::in_place_index<1>, failure) {}

    bool ok() const { return outcome.index() == 0; }
    explicit operator bool() const { return ok(); }

    const T& value() const&
    {
        assert(ok());
        return std::get<0>(outcome);
    }
    T&& value() &&
    {
        assert(ok());
        return std::get<0>(std::move(outcome));
    }
    const FileFailure& failure() const
    {
        assert(!ok());
        return std::get<1>(outcome);
    }

    // One line on standard error if it failed; for callers that go on
    // whatever happened.
    void reportFailure() const
    {
        if (!ok()) {
            reportError(failure().line());
        }
    }

private:
    std::variant<T, FileFailure> outcome;
};

// The result of an operation that gives nothing but success.
template <> class [[nodiscard]] FileResult<void>
{
public:
    FileResult() = default;
    // cppcheck-suppress noExplicitConstructor
    FileResult(FileFailure failure) : failed(std::move(failure)) {}

    bool ok() const { return !failed.has_value(); }
    explicit operator bool() const { return ok(); }

    const FileFailure& failure() const
    {
        assert(!ok());
        return *failed;
    }

    void reportFailure() const
    {
        if (!ok()) {
            reportError(failure().line());
        }
    }

private:
    std::optional<FileFailure> failed;
};

} // namespace zorvik
