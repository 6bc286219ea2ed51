// Drive tables written as bands: every value from `first` to `last` gives the same result,
// and the next band starts at last + 1. A band is checked at both ends and one past, so a
// boundary moved by one either way fails.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

template <class T> struct ValueBand {
    int first;
    int last;
    T value;
};

// One band of a table with the value one past it (nullopt after the table's last band).
template <class T> struct BandRow {
    std::string table;
    int first;
    int last;
    T value;
    std::optional<T> past;
    bool next_follows = true;  // the next band starts at last + 1
};

template <class T> void PrintTo(const BandRow<T>& r, std::ostream* os)
{
    *os << r.table << " " << r.first << "-" << r.last;
}

// Named parameters: "<table>_<first>_<last>".
template <class T> std::string band_name(const ::testing::TestParamInfo<BandRow<T>>& info)
{
    return info.param.table + "_" + std::to_string(info.param.first) + "_" + std::to_string(info.param.last);
}

// The rows of one table, each with the value of the band that follows it. Bands must
// follow each other without a gap or an overlap.
template <class T> std::vector<BandRow<T>> band_rows(const std::string& table, const std::vector<ValueBand<T>>& bands)
{
    std::vector<BandRow<T>> rows;
    for (size_t i = 0; i < bands.size(); ++i) {
        const ValueBand<T>& b = bands[i];
        BandRow<T> row{table, b.first, b.last, b.value, std::nullopt};
        if (i + 1 < bands.size()) {
            row.past = bands[i + 1].value;
            row.next_follows = bands[i + 1].first == b.last + 1;
        }
        rows.push_back(row);
    }
    return rows;
}

template <class T> std::vector<BandRow<T>> operator+(std::vector<BandRow<T>> a, const std::vector<BandRow<T>>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Checks `actual(v)` at both ends of the row and one past it.
template <class T, class F> void check_band(const BandRow<T>& r, F actual)
{
    ASSERT_TRUE(r.next_follows) << r.table << ": the band after " << r.last << " does not start at " << r.last + 1;
    EXPECT_EQ(actual(r.first), r.value) << "at " << r.first;
    EXPECT_EQ(actual(r.last), r.value) << "at " << r.last;
    if (r.past) {
        EXPECT_EQ(actual(r.last + 1), *r.past) << "one past, at " << r.last + 1;
    }
}

// Checks every band of a table in one test, for tables that run as a single case.
template <class T, class F> void check_bands(const std::string& table, const std::vector<ValueBand<T>>& bands, F actual)
{
    for (const BandRow<T>& r : band_rows(table, bands)) {
        SCOPED_TRACE(table + " " + std::to_string(r.first) + "-" + std::to_string(r.last));
        check_band(r, actual);
    }
}
