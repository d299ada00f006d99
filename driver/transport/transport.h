// Packets and transfers the library sends to the card.
#pragma once

#include <array>
#include <cstdint>

#include "dq4410.h"

namespace dq4410 {

using Packet512 = std::array<uint8_t, DQ4410_PACKET_SIZE>;

// The driver's bulk requests on pipe nPipe: 1 when the transfer succeeded,
// else 0 (also for a handle that names no card); *pnTransferred (when given)
// receives the bytes moved. They never throw.
int32_t BulkReadPipe(HANDLE h, unsigned nPipe, void* pBuffer, unsigned nLength, unsigned* pnTransferred);
int32_t BulkWritePipe(HANDLE h, unsigned nPipe, void* pBuffer, unsigned nLength, unsigned* pnTransferred);
// The driver's set-interface request (the low 16 bits of nSetting) and its
// port reset: true when the request succeeded. They never throw.
bool SetInterfaceSetting(HANDLE h, unsigned nSetting);
bool ResetPort(HANDLE h);

// A 512-byte packet: kind in byte 0, the 32-bit word little-endian from byte 1.
Packet512 BuildPacket512(uint8_t kind, uint32_t word);

// DAC words: (register select << 19) | (channel << 16) | data.
uint32_t DacWord(uint32_t select, uint32_t channel, uint32_t data);
uint32_t DacRangeWord(uint32_t channel, uint32_t rangeCode);
uint32_t DacDataWord(uint32_t channel, uint32_t code);  // data = (code & 0xFFF) << 4
constexpr uint32_t DacPowerUpWord() { return DQ4410_DAC_POWER_UP_WORD; }

// Sends a 512-byte packet on PIPE_OUT; true when the transfer succeeded.
bool SendPacket512(HANDLE h, uint8_t kind, uint32_t word);
// Sends a command packet of exactly its length on PIPE_CMD.
bool SendCommand(HANDLE h, const void* bytes, unsigned length);
// Starts (run 1) or stops (run 0) the card's acquisition: the run-control
// command {0x03, run}. True when the transfer succeeded.
bool SendRunControl(HANDLE h, uint8_t run);

// Bulk read of nCount samples (2 bytes each) from PIPE_SAMPLES; *pnGot (when
// given) receives whole samples. Non-zero on success.
int BulkReadSamples(HANDLE h, uint16_t* pSamples, unsigned nCount, unsigned* pnGot);

// A read of nCount samples from PIPE_SAMPLES in a stream of reads of that
// size: with ahead true the card is asked for the next read already (see
// platform::streamRead); the read that follows must then be one of the same
// size. EndSampleStream drops what was asked ahead. Non-zero on success.
int StreamReadSamples(HANDLE h, uint16_t* pSamples, unsigned nCount, unsigned* pnGot, bool ahead);
void EndSampleStream(HANDLE h);

}  // namespace dq4410
