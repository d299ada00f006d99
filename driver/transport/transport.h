// Packets and transfers the library sends to the card.
#pragma once

#include <array>
#include <cstdint>

#include "dq4410.h"
#include "wire/protocol.h"

namespace dq4410 {

// The packets themselves are the protocol module's (wire/protocol.h).
using wire::BuildPacket512;
using wire::DacDataWord;
using wire::DacPowerUpWord;
using wire::DacRangeWord;
using wire::DacWord;
using wire::Packet512;

// The driver's bulk requests on pipe nPipe: 1 when the transfer succeeded,
// else 0 (also for a handle that names no card); *pnTransferred (when given)
// receives the bytes moved. They never throw.
int32_t BulkReadPipe(HANDLE h, unsigned nPipe, void* pBuffer, unsigned nLength, unsigned* pnTransferred);
int32_t BulkWritePipe(HANDLE h, unsigned nPipe, void* pBuffer, unsigned nLength, unsigned* pnTransferred);
// The driver's set-interface request (the low 16 bits of nSetting) and its
// port reset: true when the request succeeded. They never throw.
bool SetInterfaceSetting(HANDLE h, unsigned nSetting);
bool ResetPort(HANDLE h);

// Sends a 512-byte packet (BuildPacket512) on PIPE_OUT; true when the
// transfer succeeded.
bool SendPacket512(HANDLE h, uint8_t kind, uint32_t word);
// Sends a command packet of exactly its length on PIPE_CMD.
bool SendCommand(HANDLE h, const void* bytes, unsigned length);
// Starts (wire::kRunStart) or stops (wire::kRunStop) the card's acquisition:
// the run-control command {0x03, run}. True when the transfer succeeded.
bool SendRunControl(HANDLE h, uint8_t run);
// Sends a register word packet {0x01, word low, word high} on PIPE_CMD.
bool SendRegisterWord(HANDLE h, uint16_t word);

// Bulk read of nCount samples (2 bytes each) from PIPE_SAMPLES; *pnGot (when
// given) receives whole samples. Non-zero on success.
int BulkReadSamples(HANDLE h, uint16_t* pSamples, unsigned nCount, unsigned* pnGot);
// The same read given up after nTimeoutMs milliseconds, the wait behind the
// pipe's other transfers included (errno ETIMEDOUT then).
int BulkReadSamplesWithin(HANDLE h, uint16_t* pSamples, unsigned nCount, unsigned* pnGot,
                          int32_t nTimeoutMs);

// A read of nCount samples from PIPE_SAMPLES in a stream of reads of that
// size: with ahead true the card is asked for the next read already (see
// platform::streamRead); the read that follows must then be one of the same
// size. EndSampleStream drops what was asked ahead. With nAheadCount (not
// 0, not nCount) this read comes before a stream of reads of nAheadCount
// samples, and asks the first of them with it (see platform::streamRead).
// Non-zero on success.
int StreamReadSamples(HANDLE h, uint16_t* pSamples, unsigned nCount, unsigned* pnGot, bool ahead,
                      unsigned nAheadCount = 0);
void EndSampleStream(HANDLE h);

}  // namespace dq4410
