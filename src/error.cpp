// kaltro::Error, the one exception of the read library (kaltro/store.h). In an object of its
// own, which uses nothing: the errors of store_errors throw it, and kaltro-query, which takes
// those from the archive of the readers, takes this from libkaltro.so.0.
#include "kaltro/store.h"

#include <utility>

namespace kaltro {

Error::Error(Kind kind, std::string file, std::string reason, const std::string &message)
    : std::runtime_error(message), kind_(kind), file_(std::move(file)), reason_(std::move(reason))
{
}

} // namespace kaltro
