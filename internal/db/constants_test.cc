/*
 * Pins sample entries of the shared tables, plus the exact refusal text for an invalid run status,
 * so that moving a label or changing a category set shows up here.
 */
#include "internal/db/constants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarnwick::db {
namespace {

TEST(ConstantsTest, BucketOrdersSortDistributions) {
  std::vector<std::string> labels = {"121+", "1-5", "31-60"};
  const BucketOrder& order = lengthBucketOrder();
  // Plain text order would give 1-5, 121+, 31-60, so the labels only come out right through their
  // positions. at() throws on a label the table lacks.
  std::sort(labels.begin(), labels.end(),
            [&](const std::string& a, const std::string& b) { return order.at(a) < order.at(b); });
  EXPECT_EQ(labels, (std::vector<std::string>{"1-5", "31-60", "121+"}));
  EXPECT_EQ(durationBucketOrder().at("<5m"), 0);
  EXPECT_EQ(durationBucketOrder().at("2h+"), 5);
  EXPECT_EQ(autonomyBucketOrder().at("10+"), 5);
  EXPECT_EQ(autonomyBucketOrder().size(), 6u);
}

TEST(ConstantsTest, ToolCategorySets) {
  EXPECT_TRUE(investigationCategories().contains("Grep"));
  EXPECT_FALSE(investigationCategories().contains("Edit"));
  EXPECT_TRUE(actionCategories().contains("Edit"));
  // Bash is in neither set, so a shell call counts neither as investigation nor as action.
  EXPECT_FALSE(actionCategories().contains("Bash"));
  EXPECT_FALSE(investigationCategories().contains("Bash"));
}

TEST(ConstantsTest, RunStatusCheck) {
  EXPECT_TRUE(CheckRunInsertStatus("interrupted").ok());
  base::Status st = CheckRunInsertStatus("queued");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "insert run: invalid status \"queued\"");
}

}  // namespace
}  // namespace tarnwick::db
