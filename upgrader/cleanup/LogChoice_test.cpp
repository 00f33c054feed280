/*
 * Feeds rows of found flags and times to ChooseOldestLog and compares the returned index with the
 * expected one. The function keeps no state, so the order of the rows does not matter and a new
 * rule needs just a new row.
 */
#include "upgrader/cleanup/LogChoice.h"

#include <gtest/gtest.h>

#include <string>

namespace vemo {
namespace upgrader {
namespace cleanup {
namespace {

TEST(ChooseOldestLogTest, Table) {
  // Families: 0 home logs, 1 messages archives, 2 syslog archives.
  struct Row {
    const char* name;
    std::array<bool, kLogFamilyCount> found;
    std::array<std::int64_t, kLogFamilyCount> times;
    int chosen;
  };
  // In the row {0, 200, 100}, index 0 is remembered as first found but skipped for its zero, 200
  // makes index 1 the oldest and 100 then replaces it, giving 2.
  const Row rows[] = {
      {"none found", {false, false, false}, {0, 0, 0}, kNoLogFamily},
      {"only home", {true, false, false}, {500, 0, 0}, 0},
      {"only syslog", {false, false, true}, {0, 0, 500}, 2},
      {"messages oldest", {true, true, true}, {300, 100, 200}, 1},
      {"syslog oldest", {true, true, true}, {300, 200, 100}, 2},
      {"home oldest", {true, true, true}, {100, 200, 300}, 0},
      {"tie of all three", {true, true, true}, {100, 100, 100}, 0},
      {"tie messages syslog", {true, true, true}, {300, 100, 100}, 1},
      {"tie home syslog", {true, true, true}, {100, 200, 100}, 0},
      {"zero does not compete", {true, true, true}, {0, 200, 100}, 2},
      {"all found zero", {true, true, true}, {0, 0, 0}, 0},
      {"found zeros, first found", {false, true, true}, {0, 0, 0}, 1},
      {"zero beside one time", {false, true, true}, {0, 0, 7}, 2},
      {"negative times are older", {true, true, false}, {5, -5, 0}, 1},
      {"past 2038",
       {true, true, true},
       {4102444800, 4102444801, 2147483648},
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ChooseOldestLog(row.found, row.times), row.chosen);
  }
}

}  // namespace
}  // namespace cleanup
}  // namespace upgrader
}  // namespace vemo
