// The class registry: class numbers, and records found by number while
// other threads publish theirs.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "class_registry.h"

namespace vellox_agent {
namespace {

// "m" + std::to_string(n) trips GCC 12's -Wrestrict at -O2; appending does not.
std::string numbered(const char* prefix, uint32_t n) {
    // For example, "p/C" and 7 give "p/C7".
    return std::string(prefix).append(std::to_string(n));
}

// Builds a record whose content follows from its number: class p/C<number> with methods m0, m1 and
// so on, all of them ()V. A test can therefore tell from the name whether a lookup returned the
// right record.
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

    // Sized before the threads start and not resized afterwards, so the references they capture
    // stay valid. Each thread appends to its own vector; the registry is the one thing they share.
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
    // 8 threads times 10000 numbers make 80000 different values. With 1 and 2 already taken, they
    // must fill the range from 3 to 80002 without a gap, which the smallest and the largest value
    // confirm.
    EXPECT_EQ(all.size(), 80000u);
    EXPECT_EQ(*all.begin(), 3u);
    EXPECT_EQ(*all.rbegin(), 80002u);
}

TEST(ClassRegistry, NumbersRunOutWithoutWrappingAround) {
    auto registry = std::make_unique<ClassRegistry>();
    uint32_t last = 0;
    for (uint32_t i = 0; i < ClassRegistry::capacity; ++i) last = registry->take_class_number();
    EXPECT_EQ(last, ClassRegistry::capacity);
    // Zero means that no number is left; it cannot be mistaken for a class, since numbers start at
    // one. The second call shows that the registry stays exhausted and does not start handing out
    // numbers again.
    EXPECT_EQ(registry->take_class_number(), 0u);
    EXPECT_EQ(registry->take_class_number(), 0u);
}

TEST(ClassRegistry, ARecordIsFoundByItsNumber) {
    auto registry = std::make_unique<ClassRegistry>();
    // Asking an empty registry is allowed and gives null.
    EXPECT_EQ(registry->find(1), nullptr);
    // Numbers in different chunks of the directory, the last one included.
    for (uint32_t number : {1u, 4095u, 4096u, 70000u, ClassRegistry::capacity})
        registry->publish(record_with_methods(number, 2));
    for (uint32_t number : {1u, 4095u, 4096u, 70000u, ClassRegistry::capacity}) {
        ClassRecord* record = registry->find(number);
        // Fatal, because the record is dereferenced right below.
        ASSERT_NE(record, nullptr) << number;
        EXPECT_EQ(record->class_number, number);
        EXPECT_EQ(record->class_name, numbered("p/C", number));
    }
    // Numbers without a record give null and are not an error: zero, a number between published
    // ones, the first one past the capacity, and the largest 32-bit value, which must not lead
    // outside the directory.
    EXPECT_EQ(registry->find(0), nullptr);
    EXPECT_EQ(registry->find(2), nullptr);
    EXPECT_EQ(registry->find(ClassRegistry::capacity + 1), nullptr);
    EXPECT_EQ(registry->find(0xffffffffu), nullptr);
}

TEST(ClassRegistry, RecordsComeInClassNumberOrder) {
    auto registry = std::make_unique<ClassRegistry>();
    // Six numbers are handed out but just 5, 2 and 3 get a record, published out of order. The
    // list has to be sorted and has to pass over the holes at 1, 4 and 6.
    for (int i = 0; i < 6; ++i) registry->take_class_number();
    for (uint32_t number : {5u, 2u, 3u}) registry->publish(record_with_methods(number, 1));
    std::vector<uint32_t> numbers;
    for (const ClassRecord* record : registry->records()) numbers.push_back(record->class_number);
    EXPECT_EQ(numbers, (std::vector<uint32_t>{2, 3, 5}));
}

TEST(ClassRegistry, ARegistryHandsOutNumbersFromItsFirstUpToTheCapacity) {
    auto registry = std::make_unique<ClassRegistry>(5000);
    EXPECT_EQ(registry->first_class_number(), 5000u);
    // Before the first number is taken, the highest one is one below the first, so the range from
    // first to highest is empty.
    EXPECT_EQ(registry->highest_class_number(), 4999u);
    EXPECT_EQ(registry->take_class_number(), 5000u);
    EXPECT_EQ(registry->take_class_number(), 5001u);
    // Number 5000 was taken but gets no record, so the list below holds one entry while the
    // highest number is 5001.
    registry->publish(record_with_methods(5001, 1));
    std::vector<const ClassRecord*> records = registry->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->class_number, 5001u);
    EXPECT_EQ(registry->highest_class_number(), 5001u);
    // Behind the last number there is none left.
    EXPECT_EQ(ClassRegistry(ClassRegistry::capacity + 1).take_class_number(), 0u);
}

// A later count reuses the records of an earlier one: its records are those
// it published or selected, and its counts are the sums less the sums at its
// start.
TEST(ClassRegistry, ALaterCountSeesOnlyItsClassesAndCountsFromItsStart) {
    auto registry = std::make_unique<ClassRegistry>();
    // Gives records 1 to 3 with two methods each, so that method 0 of record 2 can stay uncounted
    // beside method 1.
    for (int i = 0; i < 3; ++i) registry->publish(record_with_methods(registry->take_class_number(), 2));
    auto numbers = [&] {
        std::vector<uint32_t> listed;
        for (const ClassRecord* record : registry->records()) listed.push_back(record->class_number);
        return listed;
    };
    EXPECT_EQ(numbers(), (std::vector<uint32_t>{1, 2, 3}));
    // The first count's sums, as read back when it ends.
    registry->find(2)->counters[1] = {10, 9};

    // The next count takes the sums at its start as baselines...
    registry->select_all();
    // Runs while every record is selected, because begin_count empties the selection right after.
    // For method 1 of record 2 the baseline is 10 calls and 9 returns.
    registry->keep_baselines();
    registry->begin_count();
    EXPECT_TRUE(numbers().empty());
    // The result tells whether the record is new to this count: true the first time, false for a
    // repeat. A caller can use it to count a class once.
    EXPECT_TRUE(registry->select(*registry->find(2)));
    EXPECT_FALSE(registry->select(*registry->find(2)));
    // Publishing selects the record by itself, so number 4 is listed below without a call of
    // select().
    registry->publish(record_with_methods(registry->take_class_number(), 1));
    EXPECT_EQ(numbers(), (std::vector<uint32_t>{2, 4}));
    // Record 1 is still found by its number, but it does not belong to the count that has begun.
    EXPECT_FALSE(registry->selected(*registry->find(1)));

    // ... and reports what came since: the sums now less those.
    registry->find(2)->counters[1] = {15, 15};
    // This record was published after the baselines were kept, so nothing is subtracted and 3 and
    // 2 come out unchanged.
    registry->find(4)->counters[0] = {3, 2};
    registry->subtract_baselines();
    // 15 calls less the 10 of the baseline. The returns below give 15 less 9, which is 6, so a
    // count may show more returns than calls.
    EXPECT_EQ(registry->find(2)->counters[1].calls, 5u);
    EXPECT_EQ(registry->find(2)->counters[1].returns, 6u);  // a call from before returned inside
    EXPECT_EQ(registry->find(2)->counters[0].calls, 0u);
    EXPECT_EQ(registry->find(4)->counters[0].calls, 3u);
    EXPECT_EQ(registry->find(4)->counters[0].returns, 2u);
    EXPECT_EQ(registry->find(1)->counters[0].calls, 0u);
}

TEST(ClassRegistry, KeptMemoryCountsEveryRecordAndItsClassFile) {
    auto registry = std::make_unique<ClassRegistry>();
    EXPECT_EQ(registry->kept_memory().classes, 0u);
    EXPECT_EQ(registry->kept_memory().bytes, 0u);
    auto record = record_with_methods(registry->take_class_number(), 3);
    record->original_image.assign(1000, 0xCA);
    // The pointer is empty after the move; from here on the record is reached through the
    // registry.
    registry->publish(std::move(record));
    // The first record drops out of the selection here and still has to be counted, because its
    // memory stays in use across counts.
    registry->begin_count();
    registry->publish(record_with_methods(registry->take_class_number(), 1));
    KeptMemory kept = registry->kept_memory();
    EXPECT_EQ(kept.classes, 2u);
    EXPECT_EQ(kept.image_bytes, 1000u);
    // Strictly more than the class file and the two bare records, since names, descriptors and
    // counters take memory of their own.
    EXPECT_GT(kept.bytes, 1000u + 2 * sizeof(ClassRecord));
    EXPECT_EQ(kept.bytes, registry->find(1)->kept_bytes() + registry->find(2)->kept_bytes());
}

TEST(ClassRegistry, PublishingFromManyThreadsLosesNoRecord) {
    // Records appear in fresh chunks from several threads at once, as
    // classes load on several threads.
    auto registry = std::make_unique<ClassRegistry>();
    constexpr int threads = 8;
    constexpr uint32_t per_thread = 5000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&registry] {
            for (uint32_t i = 0; i < per_thread; ++i) {
                uint32_t number = registry->take_class_number();
                // The number of methods, 1 to 3, depends on the class number, so a record that
                // ended up under another number is noticed below.
                registry->publish(record_with_methods(number, 1 + number % 3));
            }
        });
    }
    for (auto& worker : workers) worker.join();
    std::vector<const ClassRecord*> all = registry->records();
    // 8 times 5000 gives 40000 records. The check is fatal because the loop below relies on a
    // complete list.
    ASSERT_EQ(all.size(), size_t(threads) * per_thread);
    for (uint32_t i = 0; i < all.size(); ++i) {
        // Every number taken was also published, so the sorted list has no holes and index i holds
        // class i + 1. For i = 4 that is class 5, with 1 + 5 % 3 = 3 methods.
        EXPECT_EQ(all[i]->class_number, i + 1);
        EXPECT_EQ(all[i]->method_count(), 1 + (i + 1) % 3);
        EXPECT_EQ(all[i]->counters[0].calls, 0u);
    }
}

}  // namespace
}  // namespace vellox_agent
