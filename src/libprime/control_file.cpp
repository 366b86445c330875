// The control file's format: the four values formatted, read back and checked.
#include "libprime/control_file.h"

#include <limits>

#include "text.h"

// Turns the four progress values into the text of a control file and back, and judges whether the
// values read can be used. parseControl reports how many values it read and which was first beyond
// 32 bits; controlProblem takes both reports with the values and gives the first problem it finds,
// or an empty string. nextFillPage serves that check and the page fill alike, so both mean the
// same page. No state is kept between calls.
const char *const kProgramName = "kaltro";
const char *const kVersion = "v0.16.07082002";

namespace {

const char *const kControlSuffix = ".ctl";

// Control file layout.
const char *const kControlHeader = "%s %s \r\n\r\n";
const char *const kControlMaxPrime = "maxprimi: %D \r\n";
const char *const kControlLastPage = "lastpage:  %D \r\n";
const char *const kControlPageSize = "pageSize: %D \r\n";
const char *const kControlLastSize = "lastSize: %D \r\n";
const char *const kControlHeaderFormat = "%s %s";
const char *const kControlValueFormat = "%s %D ";

// What is wrong with a damaged control file.
const char *const kValuesUnread = "its four values cannot all be read as numbers";
const char *const kValueBeyond = "its %s lies outside the 32-bit range";
// The names of the four values, in their order, as the control file labels them.
const char *const kValueNames[] = {"maxprimi", "lastpage", "pageSize", "lastSize"};
const char *const kPageSizeRange = "pageSize %D is below 1";
const char *const kSizeRange = "lastSize %D is outside 0 to %D";
const char *const kMaxPrimeRange = "maxprimi %D is below 1";
const char *const kLastPageRange = "lastpage %D is below 0";
const char *const kFreshWithSize = "maxprimi 1 with lastSize %D";
const char *const kPageBeyondRange = "lastpage %D with page size %D lies beyond the 32-bit range of indexes";

} // namespace

std::string controlFileName(const std::string &prefix)
{
    return prefix + kControlSuffix;
}

std::string formatControl(const Progress &values)
{
    std::string raw = format(kControlHeader, {kProgramName, kVersion});
    // The order of these four lines must match the fields array in parseControl, which tells
    // values apart by place.
    raw += format(kControlMaxPrime, {values.maxPrime});
    raw += format(kControlLastPage, {values.icurPage});
    raw += format(kControlPageSize, {values.pageSize});
    raw += format(kControlLastSize, {values.size});
    std::string bytes;
    appendText(bytes, raw);
    return bytes;
}

int parseControl(const std::string &text, Progress &values, int *beyond)
{
    Reader in(text, Numbers::Exact);
    std::string word1, word2;
    in.scan(kControlHeaderFormat, {word1, word2});
    // Each label is read but not compared, so a value's place alone decides its field. The same
    // place indexes kValueNames.
    int32_t *fields[] = {&values.maxPrime, &values.icurPage, &values.pageSize, &values.size};
    int read = 0;
    int first = -1;
    for (int i = 0; i < 4; ++i) {
        std::string label;
        if (in.scan(kControlValueFormat, {label, *fields[i]}) == 2)
            ++read;
        else if (in.beyondRange() && first < 0)
            first = i;
    }
    if (beyond)
        *beyond = first;
    return read;
}

std::string controlProblem(const Progress &values, int valuesRead, int beyond)
{
    const int32_t maxPrime = values.maxPrime, icurPage = values.icurPage, pageSize = values.pageSize,
                  size = values.size;
    // Comes before the count, because a value beyond the range also lowers valuesRead and would
    // get the vaguer message.
    if (beyond >= 0 && beyond < 4)
        return format(kValueBeyond, {kValueNames[beyond]});
    if (valuesRead != 4)
        return kValuesUnread;
    // Checked before lastSize, whose upper bound it is.
    if (pageSize < 1)
        return format(kPageSizeRange, {pageSize});
    if (size < 0 || size > pageSize)
        return format(kSizeRange, {size, pageSize});
    if (maxPrime < 1)
        return format(kMaxPrimeRange, {maxPrime});
    if (icurPage < 0)
        return format(kLastPageRange, {icurPage});
    // maxprimi 1 means nothing is stored yet, so a partly filled page would contradict it.
    if (maxPrime == 1 && size != 0)
        return format(kFreshWithSize, {size});
    // Every index of the page that the next fill works on must be a 32-bit value.
    if ((nextFillPage(values) + 1) * pageSize - 1 > std::numeric_limits<int32_t>::max())
        return format(kPageBeyondRange, {icurPage, pageSize});
    return std::string();
}

int64_t nextFillPage(const Progress &values)
{
    // With lastpage 4, lastSize 0 and maxprimi above 1 the result is 5; with lastSize 7 it is 4.
    // Widening before the addition keeps lastpage 2147483647 from overflowing.
    return values.size == 0 && values.maxPrime > 1 ? static_cast<int64_t>(values.icurPage) + 1 : values.icurPage;
}
