// Every string, dialog, bitmap and icon number the wizard asks its language
// catalogues for; a test checks the English catalogue holds each of them.
#pragma once

namespace wizard {

inline constexpr int used_strings[] = {
    15,   16,   17,   31,   38,   39,   50,   54,   55,   56,   58,   61,   62,   63,   65,   72,   78,   79,
    80,   81,   82,   83,   85,   123,  124,  125,  126,  127,  132,  133,  134,  135,  136,  137,  138,  139,
    140,  175,  176,  177,  178,  192,  202,  203,  204,  205,  212,  214,  216,  217,  218,  219,  221,  325,
    326,  342,  343,  349,  351,  369,  370,  371,  372,  373,  374,  375,  376,  387,  391,  392,  406,  407,
    408,  409,  410,  420,  9000, 9014, 9025, 9026, 9027, 9036, 9037, 9038, 9039, 9042, 9043, 9044, 9045, 9046, 9047, 9048, 9049,
    9050, 9051, 9052, 9053, 9054, 9055, 9064, 9065, 9066, 9078, 9079, 9080, 9081, 9083, 9084,
};
inline constexpr int used_dialogs[] = {350,   354,   30000, 30007, 30008, 30009, 30014, 30015,
                                       30016, 30018, 30025, 30026, 30028, 30033, 30041, 30042};
inline constexpr int used_bitmaps[] = {327, 328, 329, 331, 333, 334, 337, 342, 346, 10003, 10005, 10010, 10011};
inline constexpr int used_icons[] = {348, 512, 513, 12002, 12003};

// Numbers this floor's code names itself.
inline constexpr int text_status_on = 38, text_status_off = 39, text_box_caption = 31, text_error_caption = 83;
inline constexpr int bitmap_image_list = 342;
inline constexpr int dialog_password = 30025;
inline constexpr int ctl_prompt = 20067, ctl_user = 20104, ctl_password = 20103;

}  // namespace wizard
