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

// Where entry i of a page text begins, counted from the first entry, with line breaks of
// lineBreak bytes: each entry is its field and a blank, and a line break follows the first
// entry and then every fifth.
size_t entryOffset(size_t i, size_t lineBreak);

// How formatEntries goes: the best way the machine allows, or the way for every machine, which
// the tests compare with the other.
enum class EntryWay { Best, Portable };

// Entries from to to - 1 of a page, formatted from out on, each followed by its blank and the
// entries of slots 0, 5, 10, ... by lineBreak: the bytes of formatField for each, and no byte
// outside them. The way for every machine carries each field but the first forward from the
// one before by the gap between their values, four digits at a time, as long as the values are
// positive, increasing and close; the best way on x86-64 with AVX2 (and line breaks of one to
// three bytes) carries the last eight digits of a whole line of five at once from the entry
// before the line, and formats the rest from the values.
void formatEntries(char *out, const int32_t *entries, size_t from, size_t to, std::string_view lineBreak,
                   EntryWay way = EntryWay::Best);

// Whether the best way of formatEntries on this machine is not the way for every machine.
bool wideEntries();

#endif
