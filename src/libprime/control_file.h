// The control file's format: the four values that carry progress from one page fill and one
// run to the next, formatted, read back and checked; pure functions of their arguments.
#ifndef KALTRO_CONTROL_FILE_H
#define KALTRO_CONTROL_FILE_H

#include <cstdint>
#include <string>

// The program's name and version, shown by -ver and written at the head of the control file.
extern const char *const kProgramName;
extern const char *const kVersion;

// The four values of a control file, under the names of the run state they record.
struct Progress {
    int32_t maxPrime = 0; // maxprimi: the last prime stored, 1 before any
    int32_t icurPage = 0; // lastpage: the page last saved
    int32_t pageSize = 0; // pageSize
    int32_t size = 0;     // lastSize: the primes of lastpage when it is partly filled, else 0
    bool operator==(const Progress &o) const
    {
        return maxPrime == o.maxPrime && icurPage == o.icurPage && pageSize == o.pageSize && size == o.size;
    }
};

// The control file's name for a prefix.
std::string controlFileName(const std::string &prefix);

// The bytes of a control file holding values, as the text stream puts them on disk.
std::string formatControl(const Progress &values);

// Reads the four values from the text of a control file into values, in their order, each as
// a label word and a number; a number that cannot be read leaves its field as it was, and the
// next field is read on from there. Returns how many were read. A value beyond the signed
// 32-bit range is never read as its nearest bound: it is not read, and beyond, when given, is
// set to its place among the four (0 to 3), else to -1.
int parseControl(const std::string &text, Progress &values, int *beyond = nullptr);

// What is wrong with the values that parseControl read (valuesRead of them, with beyond as it
// set it), whatever run reads them, or "".
std::string controlProblem(const Progress &values, int valuesRead, int beyond = -1);

// The page that the next page fill works on: lastpage while it is partly filled or nothing is
// stored, else the page after it.
int64_t nextFillPage(const Progress &values);

#endif
