// The errors of the read library (kaltro/store.h), each thrown as a kaltro::Error with its
// line. An object of their own, apart from the page reader: kaltro-query's repair throws them
// too, and gets these alone from the archive of the readers, the rest from libkaltro.so.0.
#ifndef KALTRO_STORE_ERRORS_H
#define KALTRO_STORE_ERRORS_H

#include <string>

namespace kaltro::detail {

[[noreturn]] void cannotRead(const std::string &name, int err);
[[noreturn]] void damagedPage(const std::string &name, const std::string &problem);
[[noreturn]] void damagedControl(const std::string &name, const std::string &problem);
[[noreturn]] void notStored(const std::string &reason);

} // namespace kaltro::detail

#endif
