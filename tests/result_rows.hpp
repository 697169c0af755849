/*
 * Splits tab-separated text into cells and finds them by column name through a fixed name list;
 * the header line is skipped unchecked, so column order must match that list.
 */
#pragma once
// Reading the result table back in tests: rows by "chr:coor:strand".
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace corvex::test {

struct result_row {
  std::vector<std::string> cols;
  const std::string& col(const std::string& name) const {
    static const std::vector<std::string> names = {
        "chr",  "coor", "strand", "ifsnp", "gene",  "refB", "upB", "downB", "majorB", "majorN", "totN", "majorR",
        "ifmi", "mi",   "mip",    "ar",    "ifneg", "iflm", "lmp", "type",  "A",      "C",      "G",    "T"};
    // A listed name beyond the end of a short row throws; an unlisted name gives an empty string.
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return cols.at(i);
    static const std::string none;
    return none;
  }
  // "A C G T" counts as one text.
  std::string acgt() const { return col("A") + " " + col("C") + " " + col("G") + " " + col("T"); }
};

inline std::map<std::string, result_row> result_rows(const std::string& table) {
  std::map<std::string, result_row> rows;
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    result_row r;
    std::istringstream cells(line);
    // An empty last cell is dropped: "a\tb\t" gives two cells.
    for (std::string c; std::getline(cells, c, '\t');) r.cols.push_back(c);
    if (r.cols.size() < 3) continue;
    // A repeated key keeps the last row.
    rows[r.cols[0] + ":" + r.cols[1] + ":" + r.cols[2]] = r;
  }
  return rows;
}

}  // namespace corvex::test
