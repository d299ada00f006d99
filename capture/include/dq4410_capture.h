/*
 * dq4410_capture.h — software triggers over a continuous DQ4410 acquisition.
 *
 * libDQ4410Capture_64.so is a companion of the driver library: it leaves the
 * driver's export table as it is and works only on the samples a caller has
 * already read. The caller runs the continuous engine (DQ4410_AI_CfgTiming
 * with sample mode 1, DQ4410_AI_Start) and hands every block it reads, in
 * scan order (fill mode 1), to DQ4410_Trig_Feed; the trigger keeps the last
 * N scans, finds the crossing on the chosen channel and assembles N scans
 * before and M scans after it into one capture, without a gap between the
 * pre-trigger scans and the rest. Captures come out with DQ4410_Trig_Next.
 *
 * A trigger scan is recognised only once N scans precede it in the stream.
 * After a capture the trigger re-arms at the scan after its last one (a
 * capture count of 0 re-arms without end); the next capture's pre-trigger
 * scans may then reach back into the previous capture.
 *
 * Results are the driver library's status codes (DQ4410_GetErrorString gives
 * their texts); DQ4410_Trig_Next answers 1 when it handed out a capture.
 * One trigger object is for one thread at a time.
 */
#ifndef DQ4410_CAPTURE_H
#define DQ4410_CAPTURE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(DQ4410_BUILDING_CAPTURE)
#define DQ4410_CAPTURE_API __attribute__((visibility("default")))
#else
#define DQ4410_CAPTURE_API
#endif

/* What the trigger channel must do. */
#define DQ4410_TRIG_RISING   0 /* from below level - hysteresis up to level or above */
#define DQ4410_TRIG_FALLING  1 /* from above level + hysteresis down to level or below */
#define DQ4410_TRIG_ENTERING 2 /* from outside the window widened by hysteresis into it */
#define DQ4410_TRIG_LEAVING  3 /* from inside the window narrowed by hysteresis out of it */

typedef struct DQ4410_TRIG_CONFIG {
    uint32_t nChannels;  /* channels per scan in the fed blocks (1..16) */
    uint32_t nChannel;   /* position of the trigger channel within a scan */
    uint32_t nRange;     /* AI range code of the codes (0..3) */
    uint32_t nSlope;     /* DQ4410_TRIG_* */
    double dLevel;       /* volts; the window's low edge for ENTERING / LEAVING */
    double dLevelHigh;   /* volts; the window's high edge (ENTERING / LEAVING only) */
    double dHysteresis;  /* volts, 0 or more */
    uint32_t nPreScans;  /* scans before the trigger scan */
    uint32_t nPostScans; /* scans from the trigger scan on (at least 1) */
    uint32_t nCaptures;  /* captures to make: 1 one-shot, 0 without end */
    double dRate;        /* scans per second, for the capture's time (0: unknown) */
} DQ4410_TRIG_CONFIG;

typedef struct DQ4410_TRIG_CAPTURE {
    uint64_t nTriggerScan; /* index of the trigger scan since the first scan fed */
    uint64_t nFirstScan;   /* index of the capture's first scan (trigger scan - pre) */
    double dTriggerTime;   /* seconds from the first scan fed to the trigger scan */
    double dTriggerVolts;  /* the trigger channel at the trigger scan */
    uint32_t nNumber;      /* 1 for the first capture, then 2, 3 ... */
    uint32_t nPreScans;
    uint32_t nPostScans;
    uint32_t nChannels;
} DQ4410_TRIG_CAPTURE;

typedef struct DQ4410_TRIG DQ4410_TRIG;

/* A trigger for cfg; *ppTrig receives it. -20005 for a null pointer, -20023
 * bad channel count, -20018 trigger channel, -20027 range, -20013 slope,
 * -20074 a level outside the range or a window that hysteresis closes,
 * -20075 pre/post counts (post 0, or a capture above 2^26 samples), -20058
 * out of memory. */
DQ4410_CAPTURE_API int32_t DQ4410_Trig_Create(const DQ4410_TRIG_CONFIG* cfg, DQ4410_TRIG** ppTrig);
DQ4410_CAPTURE_API int32_t DQ4410_Trig_Destroy(DQ4410_TRIG* trig);

/* nScans scans of interleaved codes, as DQ4410_AI_Read fills them in fill
 * mode 1. Codes after the last capture of a finite count are looked at no
 * more. */
DQ4410_CAPTURE_API int32_t DQ4410_Trig_Feed(DQ4410_TRIG* trig, const uint32_t* pCodes, uint32_t nScans);

/* The oldest complete capture: (pre + post) x channels codes in scan order
 * into pBuffer (nBufferSize codes), its description into pInfo. 1 handed
 * out, 0 none ready, -20007 buffer too small (the capture stays), -20005. */
DQ4410_CAPTURE_API int32_t DQ4410_Trig_Next(DQ4410_TRIG* trig, uint32_t* pBuffer, uint32_t nBufferSize,
                                            DQ4410_TRIG_CAPTURE* pInfo);

/* *pnDone := captures made so far (handed out or waiting); *pnWaiting :=
 * those not yet handed out; *pbFinished := 1 when a finite count is made.
 * Any pointer may be null. */
DQ4410_CAPTURE_API int32_t DQ4410_Trig_Status(DQ4410_TRIG* trig, uint32_t* pnDone, uint32_t* pnWaiting,
                                              uint32_t* pbFinished);

#ifdef __cplusplus
}
#endif

#endif /* DQ4410_CAPTURE_H */
