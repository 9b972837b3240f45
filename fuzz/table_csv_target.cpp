/*
 * Feeds raw bytes to the training-table parser and adds up the parsed numbers, so a table that
 * claims more cells than it holds shows.
 */
#include <exception>
#include <string>

#include "fuzz/targets.h"
#include "models/table.h"

namespace corvane::fuzz {

int table_csv(const std::uint8_t* data, std::size_t size) {
    ml::TableFile file{"fuzz.csv", std::string(reinterpret_cast<const char*>(data), size)};
    try {
        ml::Table table = ml::parse_table(file);
        // The volatile result keeps the compiler from dropping the sums.
        volatile double sum = table.X.sum() + table.y.sum();
        (void)sum;
    } catch (const std::exception&) {
        // A parse error is a fine outcome for bad bytes.
    }
    return 0;
}

}  // namespace corvane::fuzz

#ifdef CORVANE_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return corvane::fuzz::table_csv(data, size);
}
#endif
