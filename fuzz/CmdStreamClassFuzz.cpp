// The command stream over bytes from a peer: the first bytes choose a run of reads, the rest is the
// buffer they read. Every read stays inside the buffer; while the reads succeed and go on from the
// start, writing back what was read gives the same bytes again.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/CmdStreamClass.h"
#include "platform/CodePage.h"

using sorrel::TCmdStream;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Text that has been through the code page once converts back to itself.
void checkCodePageRoundTrip(const std::string& text) {
    const std::string again = sorrel::AnsiToUtf8(sorrel::Utf8ToAnsi(text));
    check(sorrel::AnsiToUtf8(sorrel::Utf8ToAnsi(again)) == again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::vector<uint8_t> ops = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64));
    const std::vector<uint8_t> buffer = in.ConsumeRemainingBytes<uint8_t>();

    TCmdStream reader;
    reader.SetReadBuffer(buffer.data(), static_cast<int32_t>(buffer.size()));
    std::vector<uint8_t> written(buffer.size() + 16);
    TCmdStream writer;
    writer.SetWriteBuffer(written.data(), static_cast<int32_t>(written.size()));
    bool pure = true;  // every step so far read whole fields from the start and wrote them back

    for (const uint8_t op : ops) {
        const int64_t left = reader.Remaining();
        switch (op % 9) {
            case 0:
                pure &= left >= 1;
                writer.WriteByte(reader.ReadByte());
                break;
            case 1:
                pure &= left >= 2;
                writer.WriteWord(reader.ReadWord());
                break;
            case 2:
                pure &= left >= 4;
                writer.WriteDWord(reader.ReadDWord());
                break;
            case 3:
                pure &= left >= 8;
                writer.WriteInt64(reader.ReadInt64());
                break;
            case 4: {
                const int32_t at = reader.Position();
                const int64_t n = left >= 2 ? buffer[size_t(at)] | buffer[size_t(at) + 1] << 8 : -1;
                pure &= n >= 0 && left - 2 >= n;
                writer.WriteAnsiString(reader.ReadAnsiString());
                break;
            }
            case 5:
                checkCodePageRoundTrip(reader.ReadString());
                pure = false;
                break;
            case 6: {
                uint8_t piece[32];
                const int32_t n = op >> 3;
                pure &= left >= n;
                if (reader.ReadBuffer(piece, n) && n > 0) writer.WriteBuffer(piece, n);
                break;
            }
            case 7:
                reader.Seek(static_cast<int8_t>(op), op & 0x10 ? 1 : 2);
                pure = false;
                break;
            default:
                reader.Seek(op, 0);
                pure = false;
                break;
        }
        check(reader.Position() >= 0 && reader.Position() <= reader.Size() &&
              reader.Size() == int32_t(buffer.size()));
        check(writer.Size() >= 0 && writer.Size() <= writer.Capacity());
        if (pure)
            check(writer.Size() == reader.Position() &&
                  (reader.Position() == 0 ||
                   std::memcmp(written.data(), buffer.data(), size_t(reader.Position())) == 0));
    }
    return 0;
}
