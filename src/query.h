// What the commands of kaltro-query share: their words, the answers' output, the errors, the
// numbers of the command line and the store. A command is a row of the table in query.cpp.
#ifndef KALTRO_QUERY_H
#define KALTRO_QUERY_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "kaltro/store.h"
#include "text.h"

namespace query {

// Exit statuses: an answer, a negative one, trouble.
constexpr int kAnswer = 0, kNegative = 1, kTrouble = 2;

// A command's words as given: words[0] is its name.
using Words = std::vector<std::string>;

// One command: its name, how many words follow it, and the function that answers it with
// the store where the command line says it is (opened by the command: openStore).
struct Command {
    const char *name;
    int32_t numbers;
    int (*answer)(const Words &words, const kaltro::Location &where);
    const char *flag = nullptr; // a word that may follow the name, as its only one
};

// Standard output, written in large pieces: say() appends a line, flushOut() writes it.
extern std::string out;
void say(const char *fmt, std::initializer_list<Arg> args = {});
void flushOut();

// Ends the program with trouble: the line on standard error after the program's name, its
// control characters escaped, and with hint the line that points to --help.
[[noreturn]] void fail(const char *fmt, std::initializer_list<Arg> args = {}, bool hint = false);

// The store of where; trouble when it cannot be opened.
kaltro::Store openStore(const kaltro::Location &where);

// A number of a command: a signed 64-bit integer in decimal (1000), in powers of ten (1e3,
// 2.5e3) or as a power (10^3); trouble when it is none.
int64_t integerArgument(const std::string &command, const std::string &word);

// The program kaltro-query: its exit status.
int queryMain(int argc, char **argv);

} // namespace query

#endif
