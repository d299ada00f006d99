// The numbers Morvik's forms, dialogs and controls are known by. The widget
// tests find controls by their names (res/resource.h, ai/ai_window_ids.h);
// this holds each of those names to its fixed number, so a number changed in
// a header fails the build of the tests instead of passing unseen.
#pragma once

#include <cstddef>

#include "ai/ai_window_ids.h"
#include "res/resource.h"

namespace morvik::test {

template <std::size_t N>
constexpr bool SameIds(const int (&ids)[N], const int (&fixed)[N]) {
    for (std::size_t i = 0; i < N; ++i)
        if (ids[i] != fixed[i]) return false;
    return true;
}

static_assert(IDOK == 1 && IDCANCEL == 2 && ID_INDICATOR_PROGRESS == 1);
static_assert(IDD_AO_FORM == 101 && IDD_DIO_FORM == 313 && IDD_AI_PARAM == 316);
static_assert(IDD_AI_SEL_LINE == 329 && IDD_AI_DRAW_LEN == 330);

// AI parameter dialog 316.
static_assert(IDC_AI_FIRST_CH == 1051 && IDC_AI_LAST_CH == 1052 && IDC_AI_RANGE == 1053 &&
              IDC_AI_TERMINAL == 1054);
static_assert(IDC_AI_RATE == 1005 && IDC_AI_TIMEOUT == 1006 && IDC_AI_CLOCK == 1007 &&
              IDC_AI_SAMPLE_MODE == 1008 && IDC_AI_PER_CH_SAMPLE == 1012);
static_assert(IDC_AI_TRIG_EDGE_MODE == 1009 && IDC_AI_TRIG_LEVEL_MODE == 1010 && IDC_AI_TRIG_EXT == 1011 &&
              IDC_AI_TRIG_SOURCE == 1014 && IDC_AI_TRIG_EDGE == 1015 && IDC_AI_TRIG_LEVEL == 1016 &&
              IDC_AI_TRIG_AREA_SRC == 1017);
static_assert(IDC_AI_OK == 1030 && IDC_AI_CANCEL == 1031);

// Channel selection 329, points shown 330, the AI window's display controls.
static_assert(IDC_SEL_LINE_LIST == 1036 && IDC_SEL_LINE_ODD == 1037 && IDC_SEL_LINE_EVEN == 1038 &&
              IDC_SEL_LINE_ALL == 1039 && IDC_SEL_LINE_OK == 1030 && IDC_SEL_LINE_CANCEL == 1031);
static_assert(IDC_DRAW_LEN == 1032);
static_assert(IDC_AI_WAVE_CTRL == 22 && IDC_AI_DIGIT_CTRL == 23);

// The context menus of both windows' scope panel and their fixed commands.
static_assert(IDR_SCOPE_WAVE_MENU == 311 && IDR_SCOPE_DIGIT_MENU == 315);
static_assert(ID_SCOPE_SEL_LINE == 32772 && ID_SCOPE_AUTO_RANGE == 32774 && ID_SCOPE_WAVE_MODE == 32782 &&
              ID_SCOPE_DIGIT_MODE == 32783 && ID_SCOPE_DRAW_LEN == 32785 && ID_SCOPE_VOLT_MODE == 32788 &&
              ID_SCOPE_HEX_MODE == 32789);

// DIO form 313 and AO form 101.
static_assert(SameIds(kDioInputIds, {1015, 1016, 1017, 1018, 1019, 1020, 1021, 1022, 1023, 1024, 1033, 1034,
                                     1035, 1036, 1037, 1038}));
static_assert(SameIds(kDioOutputIds, {1025, 1027, 1029, 1031, 1026, 1028, 1030, 1032, 1039, 1040, 1041,
                                      1042, 1043, 1044, 1045, 1046}));
static_assert(SameIds(kAoRangeIds, {1079, 1080, 1081, 1082}));
static_assert(SameIds(kAoTrackbarIds, {1071, 1073, 1075, 1077}));
static_assert(SameIds(kAoValueIds, {1072, 1074, 1076, 1078}));
static_assert(SameIds(kAoOutputIds, {1083, 1085, 1087, 1089}));
static_assert(SameIds(kAoPeriodicIds, {1084, 1086, 1088, 1090}));

}  // namespace morvik::test
