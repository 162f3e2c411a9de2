// The class registry: class numbers, records found by number, and counters
// that lose nothing when many threads count at once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "class_registry.h"

namespace vellox_agent {
namespace {

// "m" + std::to_string(n) trips GCC 12's -Wrestrict at -O2; appending does not.
std::string numbered(const char* prefix, uint32_t n) {
    return std::string(prefix).append(std::to_string(n));
}

std::unique_ptr<ClassRecord> record_with_methods(uint32_t number, uint32_t methods) {
    std::vector<std::string> names, descriptors;
    for (uint32_t m = 0; m < methods; ++m) {
        names.push_back(numbered("m", m));
        descriptors.push_back("()V");
    }
    return std::make_unique<ClassRecord>(number, numbered("p/C", number), names,
                                         descriptors);
}

TEST(ClassRegistry, ClassNumbersStartAtOneAndNeverRepeat) {
    auto registry = std::make_unique<ClassRegistry>();
    EXPECT_EQ(registry->take_class_number(), 1u);
    EXPECT_EQ(registry->take_class_number(), 2u);

    std::vector<std::vector<uint32_t>> taken(8);
    std::vector<std::thread> threads;
    for (auto& mine : taken) {
        threads.emplace_back([&registry, &mine] {
            for (int i = 0; i < 10000; ++i) mine.push_back(registry->take_class_number());
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<uint32_t> all;
    for (const auto& mine : taken) all.insert(mine.begin(), mine.end());
    EXPECT_EQ(all.size(), 80000u);
    EXPECT_EQ(*all.begin(), 3u);
    EXPECT_EQ(*all.rbegin(), 80002u);
}

TEST(ClassRegistry, NumbersRunOutWithoutWrappingAround) {
    auto registry = std::make_unique<ClassRegistry>();
    uint32_t last = 0;
    for (uint32_t i = 0; i < ClassRegistry::capacity; ++i) last = registry->take_class_number();
    EXPECT_EQ(last, ClassRegistry::capacity);
    EXPECT_EQ(registry->take_class_number(), 0u);
    EXPECT_EQ(registry->take_class_number(), 0u);
}

TEST(ClassRegistry, ARecordIsFoundByItsNumber) {
    auto registry = std::make_unique<ClassRegistry>();
    EXPECT_EQ(registry->find(1), nullptr);
    // Numbers in different chunks of the directory, the last one included.
    for (uint32_t number : {1u, 4095u, 4096u, 70000u, ClassRegistry::capacity})
        registry->publish(record_with_methods(number, 2));
    for (uint32_t number : {1u, 4095u, 4096u, 70000u, ClassRegistry::capacity}) {
        ClassRecord* record = registry->find(number);
        ASSERT_NE(record, nullptr) << number;
        EXPECT_EQ(record->class_number, number);
        EXPECT_EQ(record->class_name, numbered("p/C", number));
    }
    EXPECT_EQ(registry->find(0), nullptr);
    EXPECT_EQ(registry->find(2), nullptr);
    EXPECT_EQ(registry->find(ClassRegistry::capacity + 1), nullptr);
    EXPECT_EQ(registry->find(0xffffffffu), nullptr);
}

TEST(ClassRegistry, RecordsComeInClassNumberOrder) {
    auto registry = std::make_unique<ClassRegistry>();
    for (int i = 0; i < 6; ++i) registry->take_class_number();
    for (uint32_t number : {5u, 2u, 3u}) registry->publish(record_with_methods(number, 1));
    std::vector<uint32_t> numbers;
    for (const ClassRecord* record : registry->records()) numbers.push_back(record->class_number);
    EXPECT_EQ(numbers, (std::vector<uint32_t>{2, 3, 5}));
}

TEST(ClassRegistry, CallsAndReturnsAreCountedPerMethod) {
    auto registry = std::make_unique<ClassRegistry>();
    registry->publish(record_with_methods(7, 3));
    registry->count_entry(7, 0);
    registry->count_entry(7, 2);
    registry->count_entry(7, 2);
    registry->count_return(7, 2);
    ClassRecord* record = registry->find(7);
    EXPECT_EQ(record->counters[0].calls, 1u);
    EXPECT_EQ(record->counters[0].returns, 0u);
    EXPECT_EQ(record->counters[1].calls, 0u);
    EXPECT_EQ(record->counters[2].calls, 2u);
    EXPECT_EQ(record->counters[2].returns, 1u);
    EXPECT_EQ(registry->unattributed(), 0u);
}

TEST(ClassRegistry, CallsOfNoKnownMethodAreCountedApart) {
    auto registry = std::make_unique<ClassRegistry>();
    registry->publish(record_with_methods(7, 3));
    registry->count_entry(7, 3);        // past the last method
    registry->count_return(8, 0);       // no such class
    registry->count_entry(0, 0);        // never a class number
    registry->count_entry(0xffffffffu, 0);
    EXPECT_EQ(registry->unattributed(), 4u);
    for (uint32_t m = 0; m < 3; ++m) EXPECT_EQ(registry->find(7)->counters[m].calls, 0u);
}

TEST(ClassRegistry, ConcurrentCountsAreExact) {
    auto registry = std::make_unique<ClassRegistry>();
    registry->publish(record_with_methods(1, 2));
    constexpr int threads = 8, calls = 200000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&registry] {
            for (int i = 0; i < calls; ++i) {
                registry->count_entry(1, 1);
                registry->count_return(1, 1);
                registry->count_object();
                registry->count_array();
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(registry->find(1)->counters[1].calls, uint64_t(threads) * calls);
    EXPECT_EQ(registry->find(1)->counters[1].returns, uint64_t(threads) * calls);
    EXPECT_EQ(registry->objects(), uint64_t(threads) * calls);
    EXPECT_EQ(registry->arrays(), uint64_t(threads) * calls);
}

TEST(ClassRegistry, PublishingWhileOthersCountLosesNoCall) {
    // Records appear, in fresh chunks too, while another thread counts calls
    // of the same numbers: each call lands in a record or, before the record
    // is there, among the unattributed ones.
    auto registry = std::make_unique<ClassRegistry>();
    constexpr uint32_t classes = 40000;
    for (uint32_t i = 0; i < classes; ++i) registry->take_class_number();
    std::atomic<bool> done{false};
    uint64_t made = 0;
    std::thread counter([&] {
        while (!done.load()) {
            for (uint32_t number = 1; number <= classes; number += 997) {
                registry->count_entry(number, 0);
                ++made;
            }
        }
    });
    for (uint32_t number = 1; number <= classes; ++number)
        registry->publish(record_with_methods(number, 1));
    done = true;
    counter.join();
    uint64_t counted = registry->unattributed();
    for (const ClassRecord* record : registry->records()) counted += record->counters[0].calls;
    EXPECT_EQ(counted, made);
    EXPECT_EQ(registry->records().size(), classes);
}

}  // namespace
}  // namespace vellox_agent
