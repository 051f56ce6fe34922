// The cases every token store must pass: what comes back for what was
// stored, overwrites and removals.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/link/token_store.h"

namespace velmora::vornapi {

// Every case on one store: what comes back for what was stored.
inline void check_store(TokenStore& store) {
  const std::string upper(64, 'A');
  const std::string mixed = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdefABCD";
  struct Row {
    std::string key;
    std::optional<std::string> stored;  // none: never set
    std::optional<std::string> want;
  };
  const std::vector<Row> rows{
      {"192.168.1.20", std::nullopt, std::nullopt},
      {"192.168.1.21", upper, upper},
      {"192.168.1.22", mixed, mixed},
      {"192.168.1.23", std::string(63, 'a'), std::nullopt},
      {"192.168.1.24", std::string(65, 'a'), std::nullopt},
      {"192.168.1.25", std::string(63, 'a') + "g", std::nullopt},
      {"192.168.1.26", std::string(63, 'a') + " ", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    if (row.stored) {
      ASSERT_TRUE(store.set(row.key, *row.stored));
    }
    auto got = store.get(row.key);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, row.want);
  }
  // Set twice keeps the second; removing works once and then still succeeds.
  ASSERT_TRUE(store.set("10.0.0.7", std::string(64, '1')));
  ASSERT_TRUE(store.set("10.0.0.7", std::string(64, '2')));
  EXPECT_EQ(store.get("10.0.0.7").value(), std::string(64, '2'));
  EXPECT_TRUE(store.remove("10.0.0.7"));
  EXPECT_EQ(store.get("10.0.0.7").value(), std::nullopt);
  EXPECT_TRUE(store.remove("10.0.0.7"));
  EXPECT_TRUE(store.remove("10.9.9.9"));
  // Keys are whole addresses: one never finds another's entry.
  EXPECT_EQ(store.get("192.168.1.2").value(), std::nullopt);
  for (const auto& row : rows) EXPECT_TRUE(store.remove(row.key));
}

}  // namespace velmora::vornapi
