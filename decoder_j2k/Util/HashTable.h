// HashTable.h - the marker-segment store: string keys, open addressing with double hashing
// over prime bucket counts, a collision bit per bucket, growth to the next prime above twice
// the size. Entries are inserted and looked up; the table is cleared as a whole.
#pragma once

#include <cassert>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

namespace j2k {

// Maps string keys to values through an array of pointers to heap entries, sized by the prime
// helpers. Insert and lookup follow the same probe sequence, derived from the key's hash and the
// current bucket count, so a change of size has to place every entry anew. Insert grows the array
// before it probes, once the entry count has reached the load limit. Errors are thrown as plain C
// strings, not as exception objects.
struct HashHelpers {
    static int primes[72];
    static const int HashPrime = 101;
    static const int MaxPrimeArrayLength = 0x7FEFFFFD;

    static void InitPrimes();
    static bool IsPrime(int candidate) {
        if ((candidate & 1) == 0) return candidate == 2;
        const int limit = int(std::sqrt(double(candidate)));
        for (int d = 3; d <= limit; d += 2)
            if (candidate % d == 0) return false;
        return true;
    }
    // A minimum of 10 gives 11 from the table. Above the last table entry, odd candidates are
    // tested one by one.
    static int GetPrime(int min) {
        if (min < 0) throw "HashTable: capacity overflow";
        InitPrimes();
        for (int p : primes)
            if (p >= min) return p;
        for (int c = min | 1; c < 2147483647; c += 2) {
            // Skipping these candidates keeps size - 1 free of the factor 101, the multiplier that
            // Probe reduces modulo size - 1.
            if (IsPrime(c) && (c - 1) % HashPrime != 0) return c;
            if (c > 2147483647 - 2) break;
        }
        return min;
    }
    // Doubles, then rounds up to a listed prime: 3 becomes 7 by way of 6, and 7 becomes 17 by way
    // of 14.
    static int ExpandPrime(int size) {
        const uint32_t n = 2u * uint32_t(size);
        if (n > uint32_t(MaxPrimeArrayLength) && size < MaxPrimeArrayLength) return MaxPrimeArrayLength;
        return GetPrime(int(n));
    }
};

template <class T>
class HashTable {
public:
    struct Entry {
        std::string key;
        T value;
        // The low 31 bits hold the hash. The top bit is set once an insertion has probed past this
        // entry.
        uint32_t hash_and_collision;
    };

    // Sizes the array so that capacity entries fit below the load limit. Capacity 100 with factor
    // 1.0 asks for 138 buckets, gets 163, and load_size becomes 117.
    HashTable(int capacity, float loadFactor) {
        if (capacity < 0) throw "HashTable: negative capacity";
        if (loadFactor < 0.1f || loadFactor > 1.0f) throw "HashTable: invalid value of load_factor";
        load_factor = 0.72f * loadFactor;
        const float raw = float(capacity) / load_factor;
        if (raw > 2147483647.0f) throw "HashTable: capacity overflow";
        hash_size = raw <= 3.0f ? 3u : uint32_t(HashHelpers::GetPrime(int(raw)));
        // The parentheses set every bucket to null, which the probe loops take as free.
        buckets = new Entry*[hash_size]();
        load_size = uint32_t(float(hash_size) * load_factor);
        assert(load_size < hash_size && "(unsigned)load_size < hash_size");
    }
    ~HashTable() {
        Clear();
        delete[] buckets;
    }
    HashTable(const HashTable&) = delete;
    HashTable& operator=(const HashTable&) = delete;

    // A missing key throws instead of being created. The reference stays valid across a rehash,
    // which moves only pointers, and ends with Clear or the destructor.
    T& operator[](const char* key) {
        if (key == nullptr) throw "HashTable: null reference for key";
        const std::string k(key);
        const uint32_t h = Hash(k);
        uint32_t first, step;
        Probe(h, hash_size, first, step);
        for (uint32_t n = 0; n < hash_size; ++n) {
            // The 64-bit product keeps n * step from wrapping, which would break the probe
            // sequence in large tables.
            Entry* e = buckets[(first + uint64_t(n) * step) % hash_size];
            if (e == nullptr) break;
            if ((e->hash_and_collision & 0x7FFFFFFFu) == h && e->key == k) return e->value;
            // No insertion has gone past a bucket without the collision bit, so the key cannot lie
            // further along.
            if ((e->hash_and_collision & 0x80000000u) == 0) break;
        }
        throw "HashTable: key not found";
    }

    // With add set, an existing key is refused; otherwise its value is replaced and the count
    // stays as it is.
    void Insert(std::string& key, T& value, bool add) {
        if (uint32_t(count) >= load_size) {
            rehash(uint32_t(HashHelpers::ExpandPrime(int(hash_size))), false);
        } else if (count > 100 && uint32_t(collision_count) > load_size) {
            rehash(hash_size, false);
        }
        const uint32_t h = Hash(key);
        uint32_t first, step;
        Probe(h, hash_size, first, step);
        for (uint32_t n = 0; n < hash_size; ++n) {
            Entry*& slot = buckets[(first + uint64_t(n) * step) % hash_size];
            if (slot == nullptr) {
                slot = new Entry{key, value, h};
                ++count;
                return;
            }
            if ((slot->hash_and_collision & 0x7FFFFFFFu) == h && slot->key == key) {
                if (add) throw "HashTable: adding duplicate";
                slot->value = value;
                return;
            }
            if ((slot->hash_and_collision & 0x80000000u) == 0) {
                // Marks the bucket as passed over, so that lookups continue beyond it to the entry
                // placed further on.
                slot->hash_and_collision |= 0x80000000u;
                ++collision_count;
            }
        }
        throw "HashTable: Insert failed";
    }

    // Moves the existing entries into a new array without copying keys or values. Collision bits
    // are rebuilt from scratch, as they describe probe paths of the old size.
    void rehash(uint32_t newsize, bool recomputeHash) {
        collision_count = 0;
        Entry** fresh = new Entry*[newsize]();
        for (uint32_t i = 0; i < hash_size; ++i) {
            Entry* e = buckets[i];
            if (e == nullptr) continue;
            const uint32_t h = recomputeHash ? Hash(e->key) : (e->hash_and_collision & 0x7FFFFFFFu);
            uint32_t first, step;
            Probe(h, newsize, first, step);
            for (uint32_t n = 0; n < newsize; ++n) {
                Entry*& slot = fresh[(first + uint64_t(n) * step) % newsize];
                if (slot == nullptr) {
                    // Storing the bare 31-bit hash also clears the old collision bit.
                    e->hash_and_collision = h;
                    slot = e;
                    break;
                }
                if ((slot->hash_and_collision & 0x80000000u) == 0) {
                    slot->hash_and_collision |= 0x80000000u;
                    ++collision_count;
                }
            }
        }
        delete[] buckets;
        buckets = fresh;
        hash_size = newsize;
        load_size = uint32_t(float(newsize) * load_factor);
        assert(load_size < newsize && "(unsigned)load_size < newsize");
    }

    // Deletes every entry; the bucket array and its size stay.
    void Clear() {
        for (uint32_t i = 0; i < hash_size; ++i) {
            delete buckets[i];
            buckets[i] = nullptr;
        }
        count = 0;
        collision_count = 0;
    }

    uint32_t HashSize() const { return hash_size; }
    int Count() const { return count; }
    uint32_t LoadSize() const { return load_size; }

private:
    // The top bit is dropped because the entries use it as their collision flag.
    static uint32_t Hash(const std::string& key) { return uint32_t(std::hash<std::string>()(key)) & 0x7FFFFFFFu; }
    // The step lies between 1 and size - 1, so with a prime size the sequence reaches every bucket
    // once. Hash 10 and size 7 give first 3 and step 3, visiting 3, 6, 2, 5, 1, 4, 0.
    static void Probe(uint32_t h, uint32_t size, uint32_t& first, uint32_t& step) {
        first = h % size;
        step = 1 + uint32_t((h * uint32_t(HashHelpers::HashPrime)) % (size - 1));
    }

    // The table owns both the array and the entries it points to, hence the deleted copy
    // operations.
    Entry** buckets = nullptr;
    uint32_t hash_size = 0;
    int32_t count = 0;
    int32_t collision_count = 0;
    uint32_t load_size = 0;
    float load_factor = 0.72f;
};

}  // namespace j2k
