// HashTable.cpp - the prime table of the marker-segment store
#include "Util/HashTable.h"

namespace j2k {

// Supplies the bucket counts from which GetPrime picks a table size. The array holds zeros until
// InitPrimes has run, so the fill must come before any search of it; GetPrime ensures this by
// calling InitPrimes each time.
int HashHelpers::primes[72];

// The values must stay in ascending order: GetPrime takes the first one that is not below its
// minimum, so a misplaced entry would give a larger table than needed.
void HashHelpers::InitPrimes() {
    static const int kPrimes[72] = {3,       7,       11,      17,      23,      29,      37,      47,      59,
                                    71,      89,      107,     131,     163,     197,     239,     293,     353,
                                    431,     521,     631,     761,     919,     1103,    1327,    1597,    1931,
                                    2333,    2801,    3371,    4049,    4861,    5839,    7013,    8419,    10103,
                                    12143,   14591,   17519,   21023,   25229,   30293,   36353,   43627,   52361,
                                    62851,   75431,   90523,   108631,  130363,  156437,  187751,  225307,  270371,
                                    324449,  389357,  467237,  560689,  672827,  807403,  968897,  1162687, 1395263,
                                    1674319, 2009191, 2411033, 2893249, 3471899, 4166287, 4999559, 5999471, 7199369};
    // Filled once; the values never change, so concurrent fills write the same words.
    static const bool filled = [] {
        for (int i = 0; i < 72; ++i) primes[i] = kPrimes[i];
        return true;
    }();
    (void)filled;
}

}  // namespace j2k
