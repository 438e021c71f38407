// The REGEDIT4 reader on any text: what it reads, written and read again, gives the same keys and values
// (types and bytes), undamaged; and writing that again gives the same text.

#include "settings/regedit4.h"

#include <cstdio>
#include <cstdlib>

using namespace tombolix::regedit4;

namespace {

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

bool sameValues(const Key &a, const Key &b)
{
    if (a.values().size() != b.values().size())
        return false;
    for (const Value &value : a.values()) {
        const Value *other = b.value(value.name);
        if (!other || other->name != value.name || other->type != value.type || other->data != value.data)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Document first = parse(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    const QByteArray text = serialize(first);
    const Document second = parse(text);
    check(!second.damaged, "the writer produced text its reader calls damaged");
    for (const Key &key : first.keys()) {
        const Key *again = second.key(key.path());
        check(again != nullptr, "a key was lost in the round trip");
        check(sameValues(key, *again), "a key's values changed in the round trip");
    }
    for (const Key &key : second.keys())
        check(first.keyExists(key.path()), "the round trip made up a key");
    check(serialize(second) == text, "writing is not stable");
    return 0;
}
