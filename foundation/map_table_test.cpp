/*
 * Tests for HVMapTable and HVWeakValueMapTable. Reading a missing key, through objectForKey or the
 * subscript, gives a null value and does not add an entry. Assigning a null value (nullptr or
 * nullopt) removes the entry. addEntriesFromMapTable copies every entry from the source, lets the
 * source win on shared keys, and leaves the source unchanged. The weak variant holds values
 * without owning them, so an entry drops out of count, allKeys and enumerate once the last
 * shared_ptr to its object is gone.
 */
#include "foundation/map_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

using Table = HVMapTable<std::string, std::shared_ptr<int>>;

TEST(MapTableTest, SubscriptReadsMissingAsNullAndNullRemoves) {
  Table table;
  EXPECT_EQ(table.objectForKey("absent"), nullptr);
  // Assigning the subscript result to a local exercises the read path of the non-const subscript.
  std::shared_ptr<int> read = table["absent"];
  EXPECT_EQ(read, nullptr);
  EXPECT_EQ(table.count(), 0u);  // reading did not insert

  auto one = std::make_shared<int>(1);
  auto two = std::make_shared<int>(2);
  table["a"] = one;
  table["b"] = one;
  table["a"] = two;  // overwrite
  EXPECT_EQ(table.count(), 2u);
  read = table["a"];
  EXPECT_EQ(read, two);
  // The const overload of the subscript is checked separately from the mutable one.
  const Table& constTable = table;
  EXPECT_EQ(constTable["b"], one);

  table["a"] = nullptr;
  EXPECT_EQ(table.count(), 1u);
  EXPECT_EQ(table.objectForKey("a"), nullptr);
  EXPECT_EQ(table.allKeys(), std::vector<std::string>{"b"});
}

TEST(MapTableTest, AddEntriesCopiesEveryEntryOverwritingSameKeys) {
  Table table, other;
  table["keep"] = std::make_shared<int>(1);
  table["both"] = std::make_shared<int>(2);
  other["both"] = std::make_shared<int>(20);
  other["new"] = std::make_shared<int>(30);

  table.addEntriesFromMapTable(other);
  table.addEntriesFromMapTable(table);  // adding itself changes nothing
  EXPECT_EQ(table.count(), 3u);
  EXPECT_EQ(*table.objectForKey("keep"), 1);
  EXPECT_EQ(*table.objectForKey("both"), 20);
  EXPECT_EQ(*table.objectForKey("new"), 30);
  EXPECT_EQ(other.count(), 2u);  // the source is unchanged
  // Strong values are shared, not cloned.
  EXPECT_EQ(table.objectForKey("new"), other.objectForKey("new"));
}

TEST(MapTableTest, OtherNullableValueTypes) {
  // The null rule is generic: an empty optional counts as null just as nullptr does, so assigning
  // nullopt removes key 7.
  HVMapTable<int, std::optional<std::string>> names;
  names[7] = std::string("seven");
  EXPECT_EQ(names.objectForKey(7), "seven");
  EXPECT_FALSE(names.objectForKey(8).has_value());
  names[7] = std::nullopt;
  EXPECT_EQ(names.count(), 0u);

  int target = 3;
  HVMapTable<const void*, int*> pointers;
  pointers[&target] = &target;
  EXPECT_EQ(pointers.objectForKey(&target), &target);
}

TEST(MapTableTest, WeakValuesVanishWithTheirObjects) {
  HVWeakValueMapTable<std::string, int> table;
  auto alive = std::make_shared<int>(1);
  {
    auto transient = std::make_shared<int>(2);
    table["alive"] = alive;
    table["transient"] = transient;
    EXPECT_EQ(table.count(), 2u);
    EXPECT_EQ(table.objectForKey("transient"), transient);
  }
  EXPECT_EQ(table.objectForKey("transient"), nullptr);
  // The expired entry is no longer counted, although nothing was removed explicitly.
  EXPECT_EQ(table.count(), 1u);
  EXPECT_EQ(table.allKeys(), std::vector<std::string>{"alive"});

  int visited = 0;
  table.enumerate([&](const std::string& key, const std::shared_ptr<int>& value) {
    ++visited;
    EXPECT_EQ(key, "alive");
    EXPECT_EQ(value, alive);
  });
  EXPECT_EQ(visited, 1);

  HVWeakValueMapTable<std::string, int> copy;
  // Copying from a weak table gives weak entries again, which the use count below confirms.
  copy.addEntriesFromMapTable(table);
  EXPECT_EQ(copy.objectForKey("alive"), alive);
  EXPECT_EQ(alive.use_count(), 1);  // weak tables never own their objects
}

}  // namespace
