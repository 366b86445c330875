// The errors of the read library with their texts. kaltro::Error's constructor is not here but
// in error.cpp, so that a program that links these from the archive of the readers and the
// rest through libkaltro.so.0 uses the shared library's.
#include "store_errors.h"

#include "general.h"
#include "kaltro/store.h"
#include "platform_files.h"
#include "text.h"

namespace kaltro::detail {

namespace {

// What cannot be read or is damaged, after the name of the file.
const char *const kCannotRead = "cannot read \"%s\": %s";
const char *const kDamagedControl = "damaged control file \"%s\": %s";
const char *const kDamagedPage = "damaged page file \"%s\": %s";

} // namespace

void cannotRead(const std::string &name, int err)
{
    const std::string reason = errorText(err);
    throw Error(Error::Kind::CannotRead, name, reason, format(kCannotRead, {escapeControls(name), reason}));
}

void damagedPage(const std::string &name, const std::string &problem)
{
    throw Error(Error::Kind::DamagedPage, name, problem, format(kDamagedPage, {escapeControls(name), problem}));
}

void damagedControl(const std::string &name, const std::string &problem)
{
    throw Error(Error::Kind::DamagedControl, name, problem, format(kDamagedControl, {escapeControls(name), problem}));
}

void notStored(const std::string &reason)
{
    throw Error(Error::Kind::NotStored, std::string(), reason, reason);
}

} // namespace kaltro::detail
