// The locale's resource library and display text from "Language.BMR", and
// the system's locale name from the environment.
#include "recoverywizard/language.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "log_capture.h"
#include "platform/utf.h"
#include "wizard_fixture.h"

namespace {

// The locale variables of the environment, put back afterwards.
struct locale_env_s {
  static constexpr const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::optional<std::string> saved[3];
  locale_env_s() {
    for (int i = 0; i < 3; ++i) {
      if (const char* v = std::getenv(names[i])) saved[i] = v;
      ::unsetenv(names[i]);
    }
  }
  ~locale_env_s() {
    for (int i = 0; i < 3; ++i) {
      if (saved[i])
        ::setenv(names[i], saved[i]->c_str(), 1);
      else
        ::unsetenv(names[i]);
    }
  }
  void set(const char* all, const char* messages, const char* lang) {
    const char* v[] = {all, messages, lang};
    for (int i = 0; i < 3; ++i) v[i] ? (void)::setenv(names[i], v[i], 1) : (void)::unsetenv(names[i]);
  }
};

TEST(Language, TheSystemLocaleName) {
  locale_env_s env;
  const struct {
    const char *all, *messages, *lang;
    const char16_t* want;
  } cases[] = {
      {nullptr, nullptr, "de_DE.UTF-8", u"de-DE"}, {nullptr, nullptr, "ja_JP@x", u"ja-JP"},
      {nullptr, nullptr, "C", u""},                {nullptr, nullptr, "POSIX", u""},
      {nullptr, nullptr, nullptr, u""},            {"fr_FR.UTF-8", "es_ES", "de_DE", u"fr-FR"},
      {"", "es_ES", "de_DE", u"es-ES"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang ? c.lang : "(none)");
    env.set(c.all, c.messages, c.lang);
    EXPECT_EQ(wizard::GetSystemDefaultLocaleName(), c.want);
  }
}

TEST(Language, TheResourceLibraryOfALocale) {
  locale_env_s env;
  const std::string folder = wizard_test::root() + "/program";
  plat::make_dirs(folder);
  const std::u16string config = wizard::LanguageConfigPath(folder);
  EXPECT_EQ(config, plat::utf8_to_utf16(folder + "/Language.BMR"));
  wizard_test::write("program/Language.BMR",
                     "[Languages]\nde-DE=Deutsch\nen-US=English\n"
                     "[Resources]\nde-DE=recoverywizardRes.GRM.dll\nxx-XX=..\\..\\evil.dll\nyy-YY=/tmp/evil.dll\n");
  const struct {
    const char* lang;
    const char16_t *locale, *want;
  } cases[] = {
      {nullptr, u"de-DE", u"recoverywizardRes.GRM.dll"},
      {"de_DE.UTF-8", u"", u"recoverywizardRes.GRM.dll"},  // the system's locale
      {"C", u"", u"recoverywizardRes.ENU.dll"},            // then en-US, not configured
      {nullptr, u"fr-FR", u"recoverywizardRes.ENU.dll"},
      {nullptr, u"xx-XX", u"recoverywizardRes.ENU.dll"},  // a path, not a name
      {nullptr, u"yy-YY", u"recoverywizardRes.ENU.dll"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::utf16_to_utf8(c.locale));
    env.set(nullptr, nullptr, c.lang);
    ui_test::captured_log_s log;
    EXPECT_EQ(wizard::ResourceLibraryOf(c.locale, config, log.log), c.want);
    EXPECT_TRUE(log.has(2, u"Load resource according to language [" + std::u16string(c.locale) + u"]"));
  }
  ui_test::captured_log_s log;
  wizard::ResourceLibraryOf(u"xx-XX", config, log.log);
  EXPECT_TRUE(log.has(0, u"[..\\..\\evil.dll]"));
  EXPECT_EQ(wizard::LanguageDisplayText(u"DE-de", config), u"Deutsch");
  EXPECT_EQ(wizard::LanguageDisplayText(u"fr-FR", config), u"");
  EXPECT_EQ(wizard::ResourceLibraryOf(u"de-DE", wizard::LanguageConfigPath(folder + "/none"), log.log),
            wizard::english_resource_library);
}

}  // namespace
