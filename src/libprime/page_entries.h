// The entries of a page file's text: each value right-aligned in a field of ten characters and
// a blank, a line break after the first entry and then after every fifth.
#ifndef KALTRO_PAGE_ENTRIES_H
#define KALTRO_PAGE_ENTRIES_H

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr size_t kPageEntryWidth = 10; // an entry is "%10D ": right-aligned in 10, then a blank
constexpr int32_t kPageEntriesPerLine = 5;

// The field of a positive value: its digits right-aligned in kPageEntryWidth characters, blanks
// before them, found from the value alone.
void formatField(char *field, uint32_t value);

// Entries from to to - 1 of a page, formatted from out on, each followed by its blank and the
// entries of slots 0, 5, 10, ... by lineBreak: the bytes of formatField for each. Each field
// but the first is the one before it carried forward by the gap between their values, four
// digits at a time, as long as the values are positive, increasing and close.
void formatEntries(char *out, const int32_t *entries, size_t from, size_t to, std::string_view lineBreak);

#endif
