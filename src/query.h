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
// A command whose numbers are its questions' (query_questions.cpp) says itself how many it
// takes.
constexpr int32_t kQuestionNumbers = -1;

struct Command {
    const char *name;
    int32_t numbers;
    int (*answer)(const Words &words, const kaltro::Location &where);
    const char *flag = nullptr; // a word that may follow the name, as its only one
};

// Standard output, written in large pieces: say() appends a line, flushOut() writes it. Out
// goes out in pieces of kOutChunk, so memory stays the same however many lines a command
// prints.
constexpr size_t kOutChunk = 65536;
extern std::string out;
void say(const char *fmt, std::initializer_list<Arg> args = {});
void flushOut();

// Ends the program with an answer's status, when thrown.
struct QueryEnd {
    int status;
};

// The line on standard error after the program's name, its control characters escaped, and
// with hint the line that points to --help; the answers before it go out first.
void errorLine(const std::string &text, bool hint);

// Ends the program with trouble: the line of errorLine, of a format or a text.
[[noreturn]] void fail(const char *fmt, std::initializer_list<Arg> args = {}, bool hint = false);
[[noreturn]] void failLine(const std::string &text, bool hint = false);

// The line of fail on standard error, for a refusal after which the program goes on.
void refuse(const std::string &text);

// The text of a wrong number of words after a command: its name and the number it takes.
const char *argumentCount();

// The store of where; trouble when it cannot be opened.
kaltro::Store openStore(const kaltro::Location &where);

// A number of a command: a signed 64-bit integer in decimal (1000), with a fraction or in
// powers of ten when it is exact all the same (7.0, 1e3, 2.5e3), or as a power (10^3);
// trouble when it is none. integerValue says false instead, and notAnInteger what is wrong.
int64_t integerArgument(const std::string &command, const std::string &word);
bool integerValue(const std::string &word, int64_t &value);
std::string notAnInteger(const std::string &command, const std::string &word);

// The questions: nth, count, is, next, prev and range, from the command line or standard input.
int questions(const Words &words, const kaltro::Location &where);

// The program kaltro-query: its exit status.
int queryMain(int argc, char **argv);

// The command repair [--dry-run] (query_repair.cpp): its lines go to answer; what stops it is
// thrown as a std::runtime_error, whose what() is the line of the trouble.
int repair(const Words &words, const kaltro::Location &where, std::string &answer);

} // namespace query

#endif
