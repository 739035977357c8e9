// The hover button: each state's bitmap, icon and caption area, and the
// button over the model with the English catalogue's images.
#include "recoverywizard/hover_button.h"

#include <gtest/gtest.h>

#include "wizard_fixture.h"

namespace {

using wizard::hover_draw_s;
using wizard::rect_s;

struct hover_case_s {
  const char* name;
  int placement;
  wizard::hover_images_s loaded;
  wizard::hover_state_s state;
  hover_draw_s want;
};

TEST(HoverButton, TheFramesButtonsDrawTheirThirdBitmapPressed) {
  wizard::hover_button_info_s info{63, 0, 10003, 334, 333, 0};
  info.third_is_pressed = true;
  const wizard::hover_images_s all{true, true, true, false};
  const struct {
    const char* name;
    wizard::hover_state_s state;
    int bitmap;
    bool grey;
  } cases[] = {
      {"normal", {}, 10003, false},
      {"hovering", {false, false, true, false}, 334, false},
      {"pressed", {true, false, true, false}, 333, false},
      {"disabled", {false, true, false, false}, 10003, true},
      {"disabled under the mouse", {false, true, true, false}, 10003, true},
  };
  for (const auto& c : cases) {
    const hover_draw_s got = wizard::hover_button_draw(info, all, c.state, 100, 30);
    EXPECT_EQ(got.bitmap, c.bitmap) << c.name;
    EXPECT_EQ(got.grey, c.grey) << c.name;
  }
  wizard_test::english_s en;
  ui::control_model_c m;
  m.add(20112, ui::control_kind_e::button);
  wizard::CKDHoverButton b(m, 20112);
  b.SetButtonInfo({63, 0, 10003, 334, 333, 0});
  b.SetPressed(true);
  EXPECT_EQ(b.last_draw().bitmap, 333);
}

TEST(HoverButton, EachStateDrawsItsBitmapIconAndCaptionArea) {
  const wizard::hover_button_info_s info{58, 0, 10003, 334, 333, 346};
  const wizard::hover_images_s all{true, true, true, true}, no_hover{true, false, true, true},
      no_normal{false, true, true, true};
  // 100 x 30: the icon at y (30 - 24) / 2 = 3.
  const hover_case_s cases[] = {
      {"normal", 0x1, all, {}, {10003, 0, 0, 3, {24, 0, 100, 30}, false, {}}},
      {"hovering", 0x1, all, {false, false, true, false}, {334, 2, 0, 3, {24, 0, 100, 30}, false, {}}},
      {"pressed", 0x10, all, {true, false, false, false}, {334, 2, 76, 3, {0, 0, 76, 30}, false, {}}},
      {"pressed and disabled", 0x10, all, {true, true, false, false}, {334, 2, 76, 3, {0, 0, 76, 30}, true, {}}},
      {"disabled", 0x10, all, {false, true, true, false}, {333, 1, 76, 3, {0, 0, 76, 30}, true, {}}},
      {"no icon placement",
       0,
       all,
       {false, false, false, true},
       {10003, -1, 0, 0, {0, 0, 100, 30}, false, {2, 2, 98, 28}}},
      {"focus beside the icon",
       0x1,
       all,
       {false, false, false, true},
       {10003, 0, 0, 3, {24, 0, 100, 30}, false, {26, 2, 98, 28}}},
      {"hover bitmap missing", 0x1, no_hover, {false, false, true, false}, {0, 2, 0, 3, {24, 0, 100, 30}, false, {}}},
      {"pressed, hover missing", 0x1, no_hover, {true, false, false, false}, {0, 2, 0, 3, {24, 0, 100, 30}, false, {}}},
      {"normal missing: caption alone",
       0x1,
       no_normal,
       {false, false, true, false},
       {0, 2, 0, 3, {24, 0, 100, 30}, false, {}}},
      {"no icon strip", 0x1, {true, true, true, false}, {}, {10003, -1, 0, 0, {24, 0, 100, 30}, false, {}}},
  };
  for (const hover_case_s& c : cases) {
    wizard::hover_button_info_s i = info;
    i.placement = c.placement;
    const hover_draw_s got = wizard::hover_button_draw(i, c.loaded, c.state, 100, 30);
    EXPECT_EQ(got.bitmap, c.want.bitmap) << c.name;
    EXPECT_EQ(got.icon_index, c.want.icon_index) << c.name;
    EXPECT_EQ(got.icon_x, c.want.icon_x) << c.name;
    EXPECT_EQ(got.icon_y, c.want.icon_y) << c.name;
    EXPECT_EQ(got.caption, c.want.caption) << c.name;
    EXPECT_EQ(got.grey, c.want.grey) << c.name;
    EXPECT_EQ(got.focus, c.want.focus) << c.name;
  }
}

TEST(HoverButton, CaptionFromTheResourcesAndTheStateMarker) {
  ui::control_model_c m;
  wizard::CNvHoverButton before(m, 20090);
  before.SetButtonInfo({58, 0, 10003, 334, 333, 0});  // no control yet: stored only
  EXPECT_TRUE(before.caption().empty());
  EXPECT_EQ(before.LoadImages(), 0);  // no resources

  wizard_test::english_s en;
  m.add(20090, ui::control_kind_e::button);
  wizard::CNvHoverButton b(m, 20090);
  b.SetButtonInfo({58, 0, 10003, 334, 333, 0});
  ASSERT_FALSE(b.caption().empty());
  EXPECT_EQ(b.caption(), en.res.string(58));
  EXPECT_EQ(m.text(20090), b.caption());
  EXPECT_EQ(b.last_draw().bitmap, 10003);
  b.OnMouseHover();
  EXPECT_EQ(m.text(20090), b.caption() + u" [>]");
  EXPECT_EQ(b.last_draw().bitmap, 334);
  b.SetPressed(true);
  EXPECT_EQ(m.text(20090), b.caption() + u" [*]");
  b.SetPressed(false);
  b.OnMouseLeave();
  m.enable(20090, false);
  b.Redraw();
  EXPECT_EQ(m.text(20090), b.caption() + u" [-]");
  EXPECT_EQ(b.last_draw().bitmap, 333);
  EXPECT_TRUE(b.last_draw().grey);
}

TEST(HoverButton, EnterTheTooltipAndTheRightButtonReachTheOwner) {
  ui::message_queue_c q;
  std::vector<ui::message_s> got;
  const ui::window_t owner = q.create_window([&](const ui::message_s& m) {
    got.push_back(m);
    return 0;
  });
  ui::control_model_c m;
  m.add(20090, ui::control_kind_e::button);
  wizard::CNvHoverButton b(m, 20090);
  EXPECT_FALSE(b.tooltip().created);
  EXPECT_TRUE(b.PreTranslateMessage({0, wizard::WM_KEYDOWN, wizard::VK_RETURN, 0}));  // no owner yet: nowhere to post
  b.SetOwner(&q, owner, 40, 300);
  EXPECT_FALSE(b.PreTranslateMessage({0, wizard::WM_KEYDOWN, 0x20, 0}));  // Space: the framework's
  EXPECT_TRUE(b.PreTranslateMessage({0, wizard::WM_KEYDOWN, wizard::VK_RETURN, 0}));
  EXPECT_TRUE(b.tooltip().created);
  EXPECT_FALSE(b.tooltip().active);
  EXPECT_EQ(b.tooltip().relayed, 3u);
  EXPECT_TRUE(got.empty());  // posted once there was an owner, not sent
  q.pump();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].msg, wizard::WM_COMMAND);
  EXPECT_EQ(got[0].wparam, 20090u);
  EXPECT_EQ(got[0].lparam, 0);

  b.OnRButtonDown(0x2, 5, -3);  // MK_RBUTTON, the point in the button's client area
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].msg, wizard::WM_RBUTTONDOWN);
  EXPECT_EQ(got[1].wparam, 0x2u);
  EXPECT_EQ(got[1].lparam, wizard::point_lparam(45, 297));

  // Hover and leave notices asked for once until the mouse leaves.
  b.OnMouseMove();
  b.OnMouseMove();
  EXPECT_EQ(b.track_requests(), 1);
  b.OnMouseLeave();
  EXPECT_FALSE(b.tracking());
  b.OnMouseMove();
  EXPECT_EQ(b.track_requests(), 2);
}

}  // namespace
