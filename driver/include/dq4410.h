/*
 * dq4410.h — public interface of the DQ4410 driver library.
 *
 * libDQ4410_64.so (x86-64) and libDQ4410.so (i386, stdcall exports) are built
 * from the same sources and export the same functions under the same ordinals.
 * Bind by name (dlsym / link) or by ordinal through DQ4410_GetProcByOrdinal.
 *
 * Every function that takes a device handle answers a status code: 0 on
 * success, otherwise one of the DQ4410_ERR_* codes below. DQ4410_GetErrorString
 * turns any code into its text (GBK bytes). The four raw transfer functions
 * answer 1 (success) or 0 (failure) instead.
 */
#ifndef DQ4410_H
#define DQ4410_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__i386__)
#define DQ4410_CALL __attribute__((stdcall))
#else
#define DQ4410_CALL
#endif

#if defined(DQ4410_BUILDING_LIBRARY)
#define DQ4410_API __attribute__((visibility("default")))
#else
#define DQ4410_API
#endif

#ifndef DQ4410_NO_HANDLE_TYPEDEF
/* Pointer-sized device or event handle; DQ4410_INVALID_HANDLE means none. */
typedef void* HANDLE;
#endif
#define DQ4410_INVALID_HANDLE ((HANDLE)(intptr_t)-1)

/* ---- status codes ------------------------------------------------------ */
#define DQ4410_OK                       0
#define DQ4410_ERR_NO_DEVICE            (-20001) /* 没有设备板卡 */
#define DQ4410_ERR_BAD_HANDLE           (-20002) /* 设备句柄错误 */
#define DQ4410_ERR_DEVICE_ADDRESS       (-20003)
#define DQ4410_ERR_NO_DRIVER            (-20004)
#define DQ4410_ERR_NULL_POINTER         (-20005) /* 参数指针错误为空 */
#define DQ4410_ERR_NO_TEXT              (-20006) /* fallback text only */
#define DQ4410_ERR_BUFFER_TOO_SMALL     (-20007)
#define DQ4410_ERR_CLOCK_SOURCE         (-20008)
#define DQ4410_ERR_TRIG_EDGE            (-20009)
#define DQ4410_ERR_CLOCK_DIRECTION      (-20010)
#define DQ4410_ERR_TRIG_SOURCE          (-20011)
#define DQ4410_ERR_TRIG_DIRECTION       (-20012)
#define DQ4410_ERR_TRIG_SLOPE           (-20013)
#define DQ4410_ERR_TRIG_EDGE_SETTING    (-20014)
#define DQ4410_ERR_DEVICE               (-20015) /* 设备错误反馈: a transfer failed */
#define DQ4410_ERR_SYNC_CLOCK           (-20016)
#define DQ4410_ERR_DIVIDER_ZERO         (-20017)
#define DQ4410_ERR_TRIG_CHANNEL         (-20018)
#define DQ4410_ERR_TIMEOUT              (-20019) /* 超时 */
#define DQ4410_ERR_PXI_TRIGGER          (-20020)
#define DQ4410_ERR_BASE_ADDRESS         (-20021)
#define DQ4410_ERR_OUT_OF_RANGE         (-20022)
#define DQ4410_WARN_TEMPERATURE         80001 /* the one positive code */
#define DQ4410_ERR_CHANNEL              (-20023)
#define DQ4410_ERR_OPENED_TWICE         (-20024)
#define DQ4410_ERR_STARTED_TWICE        (-20025)
#define DQ4410_ERR_FREQUENCY            (-20026)
#define DQ4410_ERR_RANGE                (-20027)
#define DQ4410_ERR_AI_MODE              (-20028)
#define DQ4410_ERR_TRIG_MODE            (-20029)
#define DQ4410_ERR_TRIG_TYPE            (-20030)
#define DQ4410_ERR_BUSY                 (-20031)
#define DQ4410_ERR_NO_WAIT_EVENT        (-20032)
#define DQ4410_ERR_AI_NOT_STARTED       (-20033)
#define DQ4410_ERR_GAIN                 (-20034)
#define DQ4410_ERR_AI_HELD_ELSEWHERE    (-20035)
#define DQ4410_ERR_AI_NOT_INITIALISED   (-20036)
#define DQ4410_ERR_AI_RUNNING           (-20037)
#define DQ4410_ERR_FILL_MODE            (-20038)
#define DQ4410_ERR_AI_SAMPLE_MODE       (-20039)
#define DQ4410_ERR_AI_BUFFER_TOO_LARGE  (-20040)
#define DQ4410_ERR_AI_DRIVER            (-20041)
#define DQ4410_ERR_NO_TIMING            (-20042)
#define DQ4410_ERR_DIO_DIRECTION        (-20043)
#define DQ4410_ERR_CNT_MODE             (-20044)
#define DQ4410_ERR_AI_OVERFLOW          (-20045)
#define DQ4410_ERR_AI_MIN               (-20046)
#define DQ4410_ERR_AI_MAX               (-20047)
#define DQ4410_ERR_AI_MIN_MAX           (-20048)
#define DQ4410_ERR_AO_MIN               (-20049)
#define DQ4410_ERR_AO_MAX               (-20050)
#define DQ4410_ERR_AO_MIN_MAX           (-20051)
#define DQ4410_ERR_AO_RUNNING           (-20052)
#define DQ4410_ERR_AO_HELD_ELSEWHERE    (-20053)
#define DQ4410_ERR_AO_NOT_INITIALISED   (-20054)
#define DQ4410_ERR_AO_NOT_STARTED       (-20055)
#define DQ4410_ERR_AO_BUFFER_TOO_LARGE  (-20056)
#define DQ4410_ERR_AO_STOP_MODE         (-20057)
#define DQ4410_ERR_OUT_OF_MEMORY        (-20058)
#define DQ4410_ERR_AI_SINGLE_ABOVE_MAX  (-20059)
#define DQ4410_ERR_AI_SINGLE_BELOW_MIN  (-20060)
#define DQ4410_ERR_FILE_CREATE          (-20061)
#define DQ4410_ERR_FILE_OPEN            (-20062)
#define DQ4410_ERR_FILE_TYPE            (-20063)
#define DQ4410_ERR_REF_CLOCK            (-20064)
#define DQ4410_ERR_PXI_TAKEN            (-20065)
#define DQ4410_ERR_PXI_LINE             (-20066)
#define DQ4410_ERR_PXI_FUNCTION         (-20067)
#define DQ4410_ERR_PXI_DIRECTION        (-20068)
#define DQ4410_ERR_START_SIGNAL         (-20069)
#define DQ4410_ERR_RAM_MAX              (-20070)
#define DQ4410_ERR_NO_SEGMENT           (-20071)
#define DQ4410_ERR_CALIBRATION_DISABLED (-20072)
#define DQ4410_ERR_CALIBRATION_FAILED   (-20073)
#define DQ4410_ERR_TRIG_LEVEL           (-20074)
#define DQ4410_ERR_TRIG_POINTS          (-20075)
#define DQ4410_ERR_NOT_CONFIGURED       (-20076)
#define DQ4410_ERR_COUNTER_PARAM        (-20077)
#define DQ4410_ERR_COUNTER_TIME         (-20078)
#define DQ4410_ERR_BUFFER_TOO_LARGE     (-20080)
#define DQ4410_ERR_NOT_RUNNING          (-20081)
#define DQ4410_ERR_NOT_INITIALISED      (-20082)

/* ---- pipes and packets -------------------------------------------------- */
#define DQ4410_PIPE_CMD     0u /* host → card: short AI command packets */
#define DQ4410_PIPE_OUT     1u /* host → card: 512-byte DAC / DO packets */
#define DQ4410_PIPE_SAMPLES 2u /* card → host: 16-bit sample words */
#define DQ4410_PIPE_STATUS  3u /* card → host: 512-byte status packets (DI mask) */

#define DQ4410_PACKET_SIZE       512u  /* every PIPE_OUT / PIPE_STATUS packet */
#define DQ4410_CMD_REGISTER_WORD 0x01u /* PIPE_CMD, 3 bytes */
#define DQ4410_CMD_ACQ_RECORD    0x02u /* PIPE_CMD, 18 bytes */
#define DQ4410_CMD_RUN_CONTROL   0x03u /* PIPE_CMD, 2 bytes: 1 start, 0 stop */
#define DQ4410_OUT_DAC_WORD      0x01u /* PIPE_OUT: bytes 1..4 = DAC word */
#define DQ4410_OUT_DIGITAL       0x03u /* PIPE_OUT: bytes 1..2 = DO mask */
#define DQ4410_ACQ_RECORD_SIZE   18u

/* DAC word: data bits 0..15, channel bits 16..18, register select 19..31. */
#define DQ4410_DAC_SELECT_DATA     0u
#define DQ4410_DAC_SELECT_RANGE    1u
#define DQ4410_DAC_SELECT_POWER_UP 2u
#define DQ4410_DAC_POWER_UP_WORD   0x0010001Fu

/* Driver request codes (the transfer requests on a card handle). */
#define DQ4410_IOCTL_BULK_READ     0x22204Eu
#define DQ4410_IOCTL_BULK_WRITE    0x222051u
#define DQ4410_IOCTL_SET_INTERFACE 0x222040u
#define DQ4410_IOCTL_RESET         0x222031u

/* AI range codes. */
#define DQ4410_AI_RANGE_5V    0u /* -5..+5 V */
#define DQ4410_AI_RANGE_10V   1u /* -10..+10 V */
#define DQ4410_AI_RANGE_2V5   2u /* -2.5..+2.5 V */
#define DQ4410_AI_RANGE_0_10V 3u /* 0..+10 V */

/* ---- ordinal lookup (plain C calling convention) ------------------------ */

/* Address of the export with this ordinal (1..45), or NULL for reserved,
 * empty and unknown ordinals. Cast to the export's function type. */
DQ4410_API void* DQ4410_GetProcByOrdinal(unsigned ordinal);

/* ---- devices (ordinals 1, 2, 4, 5) -------------------------------------- */

/* Open the card with enumeration index nIndex; *phDevice receives its handle
 * (or DQ4410_INVALID_HANDLE). Opening a card this process has open already
 * (under whatever index) gives the same handle.
 * 0, DQ4410_ERR_NO_DEVICE no such card, DQ4410_ERR_NULL_POINTER null pointer. */
DQ4410_API int32_t DQ4410_CALL DQ4410_DeviceOpen(unsigned nIndex, HANDLE* phDevice);
/* Stop whatever runs on the card and close it. 0, DQ4410_ERR_BAD_HANDLE
 * unknown handle. */
DQ4410_API int32_t DQ4410_CALL DQ4410_DeviceClose(HANDLE hDevice);
/* Number of cards present. 0, DQ4410_ERR_NULL_POINTER null pointer. */
DQ4410_API int32_t DQ4410_CALL DQ4410_GetDeviceCount(unsigned* pnCount);
/* Physical identifier: not read from the card; *pnPhyID is left as it was.
 * 0, DQ4410_ERR_BAD_HANDLE unknown handle. */
DQ4410_API int32_t DQ4410_CALL DQ4410_GetDevicePhyID(HANDLE hDevice, unsigned* pnPhyID);
/* Outside the ordinal table. Describe card nIndex without opening it: UTF-8
 * "key=value" lines, keys backend (usb or sim), usb (a USB card's bus and
 * port path, "usb:1-2.3"), served (yes: reached through the card service),
 * node (the socket node opened), host (only for a card on another machine:
 * the name of the dq4410 remote link that brings it), identity (what its
 * claims are named by),
 * fifo_samples (the card's FIFO the library assumes), host_buffer_samples
 * (the card service's buffer), paced_ao_limit (samples/s, all AO channels
 * together, that DQ4410_AO_Play holds on this card's path), ai and ao0..ao3
 * (who holds that claim: "PID NAME", empty when nobody). Later versions may
 * add keys. *pnLength receives the bytes the text needs with its zero byte.
 * 0, DQ4410_ERR_NULL_POINTER pnLength null (or pBuffer null with nLength >
 * 0), DQ4410_ERR_NO_DEVICE no such card, DQ4410_ERR_BUFFER_TOO_SMALL nLength
 * below *pnLength (nothing written). */
DQ4410_API int32_t DQ4410_CALL DQ4410_GetDeviceDescription(unsigned nIndex, char* pBuffer, unsigned nLength,
                                                           unsigned* pnLength);

/* ---- status texts (ordinal 6) ------------------------------------------- */

/* Copy the GBK text of nCode into pBuffer (nLength bytes, zero-terminated,
 * cut by bytes when it does not fit). Unknown codes give the text of
 * DQ4410_ERR_NO_TEXT. Always 0. */
DQ4410_API int32_t DQ4410_CALL DQ4410_GetErrorString(int nCode, char* pBuffer, unsigned nLength);

/* ---- raw transfers (ordinals 3, 18, 21, 22): 1 success, 0 failure -------- */

/* Read nLength bytes from pipe nPipe; *pnTransferred = bytes the driver moved. */
DQ4410_API int32_t DQ4410_CALL BulkRead(HANDLE hDevice, unsigned nPipe, void* pBuffer, unsigned nLength,
                                        unsigned* pnTransferred);
/* Write nLength bytes to pipe nPipe; *pnTransferred = bytes the driver moved. */
DQ4410_API int32_t DQ4410_CALL BulkWrite(HANDLE hDevice, unsigned nPipe, void* pBuffer, unsigned nLength,
                                         unsigned* pnTransferred);
/* Select interface setting (low 16 bits of nSetting). */
DQ4410_API int32_t DQ4410_CALL SetInterface(HANDLE hDevice, unsigned nSetting);
/* Reset the card's port; on failure prints "Reset USB Port failed". */
DQ4410_API int32_t DQ4410_CALL USB_Reset(HANDLE hDevice);

/* ---- analog input (ordinals 7..17, 19, 20) ------------------------------- */

/* Claim the card's AI, scan channels nFirstChan..nLastChan (0..15) with range
 * code nRange (0..3) and terminal nTerminal (0 single-ended, 1 differential);
 * selects the single-shot engine at the default clock, trigger disarmed. */
DQ4410_API int32_t DQ4410_CALL DQ4410_AI_InitChan(HANDLE hDevice, unsigned nFirstChan, unsigned nLastChan,
                                                  unsigned nRange, unsigned nTerminal);
/* Clock source (0 internal, 1 external), per-channel rate in Hz (aggregate at
 * most 250 000, and at least what the 32-bit divider holds, about 0.0094:
 * else DQ4410_ERR_FREQUENCY), mode (0 finite nSamplesPerChan scans, 1
 * continuous); selects the continuous engine and sizes its buffer. While it
 * runs: DQ4410_ERR_AI_RUNNING, and nothing is sent. DQ4410_ERR_OUT_OF_MEMORY when
 * the buffer cannot be had: the engine then has no timing (Start answers
 * DQ4410_ERR_NO_TIMING). */
DQ4410_API int32_t DQ4410_CALL DQ4410_AI_CfgTiming(HANDLE hDevice, unsigned nClockSource,
                                                   double dSampleRate, unsigned nSampleMode,
                                                   unsigned nSamplesPerChan);
/* Start the current AI engine (the continuous worker after CfgTiming). */
DQ4410_API int32_t DQ4410_CALL DQ4410_AI_Start(HANDLE hDevice);
/* Stop the current AI engine; the timing and buffer stay for a new Start.
 * A sample transfer still blocked after 500 ms (trigger not come, clock
 * absent) is cancelled, so Stop always ends the worker. Before CfgTiming it
 * ends a single-shot DQ4410_AI_Read running on another thread at once (that
 * read answers DQ4410_ERR_AI_NOT_STARTED). A run whose card dropped samples
 * (the buffer had no room, or more scans were due than the card's FIFO of
 * $DQ4410_FIFO_SAMPLES holds) makes every Read answer DQ4410_ERR_AI_OVERFLOW
 * until Stop. */
DQ4410_API int32_t DQ4410_CALL DQ4410_AI_Stop(HANDLE hDevice);
/* Read nSamplesPerChan scans into pBuffer (nBufferSize elements, one 32-bit
 * word per sample); fill mode 1 interleaved by scan, 0 grouped by channel;
 * *pnRead = scans delivered; dTimeout in seconds. Before CfgTiming each read is
 * a complete acquisition of its own (a time-out of 0 or less: no limit; a
 * transfer blocked 0.5 s past the time-out, or 10 s without one, is abandoned
 * with DQ4410_ERR_TIMEOUT; a failed transfer ends it with DQ4410_ERR_DEVICE). */
DQ4410_API int32_t DQ4410_CALL DQ4410_AI_Read(HANDLE hDevice, unsigned nSamplesPerChan, unsigned* pnRead,
                                              unsigned* pBuffer, unsigned nBufferSize, unsigned nFillMode,
                                              double dTimeout);
/* Signal hEvent (an eventfd, or null/-1 for none) whenever nSamples scans are
 * buffered (any nSamples: the worker keeps moving whole blocks of 256 scans,
 * and the event fires at the first that reaches it; a DQ4410_AI_Read re-arms
 * it); DQ4410_AI_WaitSamplesEvent waits for the same condition. */
DQ4410_API int32_t DQ4410_CALL DQ4410_AI_RegisterNSamplesEvent(HANDLE hDevice, unsigned nSamples,
                                                               HANDLE hEvent);
/* Wait up to dTimeout seconds for the N-samples event (negative: no limit). */
DQ4410_API int32_t DQ4410_CALL DQ4410_AI_WaitSamplesEvent(HANDLE hDevice, double dTimeout);
/* Signal hEvent (an eventfd, or null/-1 for none) when a finite run is done. */
DQ4410_API int32_t DQ4410_CALL DQ4410_AI_RegisterEventDone(HANDLE hDevice, HANDLE hEvent);
/* Wait up to dTimeout seconds for the done event (negative: no limit). */
DQ4410_API int32_t DQ4410_CALL DQ4410_AI_WaitDoneEvent(HANDLE hDevice, double dTimeout);
/* Arm the external trigger (source 0) on an edge: 0 falling, 1 rising. */
DQ4410_API int32_t DQ4410_CALL DQ4410_AI_CfgDigEdgeTrig(HANDLE hDevice, unsigned nTrigSource,
                                                        unsigned nTrigEdge, unsigned nReserved);
/* Disarm the external trigger. The trigger calls answer
 * DQ4410_ERR_AI_NOT_INITIALISED until DQ4410_AI_InitChan has built the
 * acquisition record once. */
DQ4410_API int32_t DQ4410_CALL DQ4410_AI_DisableTrig(HANDLE hDevice);
/* Convert nCodes sample words (low 13 bits) of range nRange into volts;
 * *pnConverted = values written. Takes no device handle. */
DQ4410_API int32_t DQ4410_CALL DQ4410_AI_ConvLsbToVolt(unsigned nRange, const unsigned* pCodes,
                                                       unsigned nCodes, double* pVolts, unsigned nVolts,
                                                       unsigned* pnConverted);
/* Arm the external trigger (source 0) on a level: 0 low, 1 high. */
DQ4410_API int32_t DQ4410_CALL DQ4410_AI_CfgDigAreaTrig(HANDLE hDevice, unsigned nTrigSource,
                                                        unsigned nTrigLevel);

/* ---- digital I/O (ordinals 32, 33) -------------------------------------- */

/* Port 0 = the 16 inputs, port 1 = the 16 outputs; one byte per line. */

/* Set all 16 outputs (nPort must be 1): line i high when pLines[i] != 0 for
 * i < min(nCount, 16); lines from nCount on go low, entries beyond 15 are
 * ignored. 0, DQ4410_ERR_BAD_HANDLE handle, DQ4410_ERR_CHANNEL port,
 * DQ4410_ERR_BUFFER_TOO_SMALL nCount 0, DQ4410_ERR_NULL_POINTER null,
 * DQ4410_ERR_DEVICE transfer failed. */
DQ4410_API int32_t DQ4410_CALL DQ4410_DIO_Write(HANDLE hDevice, unsigned nPort, const unsigned char* pLines,
                                                unsigned nCount);
/* Sample the inputs (nPort must be 0): pLines[i] = 1 high / 0 low for
 * i < min(nCount, 16); the rest of the array is set to 0. Codes as for
 * DQ4410_DIO_Write; after DQ4410_ERR_DEVICE the array is all 0. */
DQ4410_API int32_t DQ4410_CALL DQ4410_DIO_Read(HANDLE hDevice, unsigned nPort, unsigned char* pLines,
                                               unsigned nCount);

/* ---- analog output (ordinals 40..45) ------------------------------------ */

/* Output ranges: 0 = 0..5 V, 1 = 0..10 V, 2 = 0..10.8 V, 3 = -5..5 V,
 * 4 = -10..10 V, 5 = -10.8..10.8 V; 12-bit codes, the lower limit is code 0.
 * Every sample is two 512-byte packets (range word, data word) and they go
 * out as fast as the transfers allow: the card has no output clock. */

/* Claim AO channel nChannel (0..3) of this card for this process (a named
 * claim "DQ4410_AO_Chan<ch>_<identity>", the card's identity whatever its
 * index, held until the card is closed) and pick
 * the output range that covers dMinVolts..dMaxVolts (an interval wholly
 * within -5..0 V gets -5..5 V). 0, DQ4410_ERR_CHANNEL channel,
 * DQ4410_ERR_BAD_HANDLE handle, DQ4410_ERR_AO_RUNNING output running,
 * DQ4410_ERR_AO_HELD_ELSEWHERE claimed by another process,
 * DQ4410_ERR_AO_MIN min < -10.8, DQ4410_ERR_AO_MAX max > 10.8,
 * DQ4410_ERR_AO_MIN_MAX min >= max (or NaN). */
DQ4410_API int32_t DQ4410_CALL DQ4410_AO_InitChan(HANDLE hDevice, unsigned nChannel, double dMinVolts,
                                                  double dMaxVolts);
/* Convert nCount voltages (clamped to the range, cut toward zero) and, with
 * nAutoStart != 0, write them all and wait up to dTimeout seconds (negative:
 * no limit); with nAutoStart 0 only load them for DQ4410_AO_Start. A write
 * on a channel whose output still runs first waits up to dTimeout for it and
 * answers DQ4410_ERR_TIMEOUT leaving that run going. 0, DQ4410_ERR_CHANNEL,
 * DQ4410_ERR_BAD_HANDLE, DQ4410_ERR_AO_NOT_INITIALISED channel not claimed (or
 * claimed without a valid range), DQ4410_ERR_NULL_POINTER null pVolts,
 * DQ4410_ERR_TIMEOUT time-out (the output is cut short),
 * DQ4410_ERR_OUT_OF_MEMORY no memory; with nAutoStart != 0, DQ4410_ERR_DEVICE
 * when the card refused any sample (every sample is still tried). */
DQ4410_API int32_t DQ4410_CALL DQ4410_AO_Write(HANDLE hDevice, unsigned nChannel, unsigned nCount,
                                               unsigned nAutoStart, const double* pVolts,
                                               unsigned nReserved, double dTimeout);
/* Start writing the loaded samples on an output thread; a finished run is
 * started again with the same samples. 0, DQ4410_ERR_CHANNEL,
 * DQ4410_ERR_BAD_HANDLE, DQ4410_ERR_AO_NOT_INITIALISED,
 * DQ4410_ERR_STARTED_TWICE already running. */
DQ4410_API int32_t DQ4410_CALL DQ4410_AO_Start(HANDLE hDevice, unsigned nChannel);
/* nMode 0: stop after the current sample and wait for the thread; nMode 1:
 * let the run finish its samples. 0, DQ4410_ERR_CHANNEL,
 * DQ4410_ERR_AO_STOP_MODE bad mode, DQ4410_ERR_BAD_HANDLE,
 * DQ4410_ERR_AO_NOT_STARTED not running. */
DQ4410_API int32_t DQ4410_CALL DQ4410_AO_Stop(HANDLE hDevice, unsigned nChannel, unsigned nMode);
/* Signal hEvent (an eventfd; null or -1: none) at the end of every run of
 * nChannel. The library never closes it. 0, DQ4410_ERR_CHANNEL,
 * DQ4410_ERR_BAD_HANDLE. */
DQ4410_API int32_t DQ4410_CALL DQ4410_AO_RegisterEventDone(HANDLE hDevice, unsigned nChannel,
                                                           HANDLE hEvent);
/* Wait for the end of a started run of nChannel; dTimeout in MILLISECONDS
 * (negative: no limit, 0: poll). A synchronous DQ4410_AO_Write consumes the
 * signal itself. 0, DQ4410_ERR_CHANNEL, DQ4410_ERR_BAD_HANDLE,
 * DQ4410_ERR_TIMEOUT time-out. */
DQ4410_API int32_t DQ4410_CALL DQ4410_AO_WaitDoneEvent(HANDLE hDevice, unsigned nChannel, double dTimeout);

/* ---- host-paced output (outside the ordinal table) ---------------------- */

/* The card has no output clock: DQ4410_AO_Play times the samples on the
 * host, each at its own deadline on the monotonic clock (start + i / rate),
 * one sample (two packets) at a time.
 * DQ4410_AO_GetPlayLimit: the most samples/s, all AO channels of the card
 * together, that host pacing holds on this card's path (the socket to a
 * simulated card, or USB). 0, DQ4410_ERR_NULL_POINTER, DQ4410_ERR_BAD_HANDLE. */
DQ4410_API int32_t DQ4410_CALL DQ4410_AO_GetPlayLimit(HANDLE hDevice, double* pdSamplesPerSecond);
/* Convert nCount voltages (as DQ4410_AO_Write does) and start writing them at
 * dRate samples/s, from the first again after the last, until nTotal samples
 * are out (0: until DQ4410_AO_Stop). Returns at once: the run's end is
 * signalled like that of DQ4410_AO_Start (DQ4410_AO_WaitDoneEvent, the
 * registered event); DQ4410_AO_Stop mode 0 ends it early. 0,
 * DQ4410_ERR_CHANNEL, DQ4410_ERR_BAD_HANDLE, DQ4410_ERR_AO_NOT_INITIALISED
 * channel not claimed, DQ4410_ERR_AO_RUNNING an output runs on the channel,
 * DQ4410_ERR_OUT_OF_RANGE nCount 0 or a NaN, DQ4410_ERR_NULL_POINTER,
 * DQ4410_ERR_FREQUENCY dRate not positive, or above the play limit less
 * what the card's other channels play now (checked in this order). */
DQ4410_API int32_t DQ4410_CALL DQ4410_AO_Play(HANDLE hDevice, unsigned nChannel, unsigned nCount,
                                              const double* pVolts, double dRate, unsigned nTotal);
/* What the channel's last paced run achieved, running or ended: up to
 * nReport doubles, by the indices below (times in seconds; a sample's
 * lateness is how long after its deadline the card's answer said it had
 * taken it: over a link to another machine, the round trip is part of it). 0,
 * DQ4410_ERR_CHANNEL, DQ4410_ERR_NULL_POINTER, DQ4410_ERR_BAD_HANDLE. */
#define DQ4410_PLAY_WRITTEN 0 /* samples out (refused ones too) */
#define DQ4410_PLAY_ACHIEVED_RATE \
    1 /* samples/s from the first deadline to the last, less the least lateness */
#define DQ4410_PLAY_WORST_LATE  2
#define DQ4410_PLAY_P99_LATE    3 /* 99 % of the samples were at most this late */
#define DQ4410_PLAY_MEAN_LATE   4
#define DQ4410_PLAY_REFUSED     5 /* samples the card refused */
#define DQ4410_PLAY_RATE        6 /* the rate asked for */
#define DQ4410_PLAY_RUNNING     7 /* 1 while the run goes on */
#define DQ4410_PLAY_REPORT_SIZE 8
DQ4410_API int32_t DQ4410_CALL DQ4410_AO_GetPlayReport(HANDLE hDevice, unsigned nChannel, double* pReport,
                                                       unsigned nReport);

#ifdef __cplusplus
}
#endif

#endif /* DQ4410_H */
