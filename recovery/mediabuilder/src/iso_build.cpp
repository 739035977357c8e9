// A whole build: the build folder, one or two platforms' images, the two
// platforms joined into one medium, then the ISO (oscdimg) copied to its
// destination or the medium copied onto the USB stick, and the clean-up.
#include "mediabuilder/build_state.h"
#include "mediabuilder/generator.h"
#include "mediabuilder/install_info.h"
#include "mediabuilder/sp_logger.h"
#include "mediabuilder/utils.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "storage/fat_medium.h"

namespace mediabuilder {

namespace {

const std::u16string iso_stars(73, u'*');

}  // namespace

DWORD CMediaBuilderGenerator::PrepareBootISOForX86AMD64Platform(int product, int kit, const std::u16string& root,
                                                                const std::u16string& amd64,
                                                                const std::u16string& x86) {
  SPLogger& log = SPLogger::Instance();
  const char16_t* me = u"CMediaBuilderGenerator::PrepareBootISOForX86AMD64Platform";
  const std::u16string tree = kit == KIT_AIK ? u"\\ISO" : u"\\media";
  const std::u16string medium = amd64 + tree;
  if (const DWORD rc = CopyBMRDirectory(medium + u"\\sources", medium + u"\\AMD64\\Sources", true, true, true)) {
    log.LogError(u"%s -- Create AMD64\\Sources\\Boot.wim fail[%d].", me, int(rc));
    return rc;
  }
  log.LogInfo(u"%s -- Create AMD64\\Sources\\Boot.wim success.", me);
  if (const DWORD rc = CopyBMRDirectory(x86 + tree + u"\\sources", medium + u"\\X86\\Sources", true, true, true)) {
    log.LogError(u"%s -- Create X86\\Sources\\Boot.wim fail[%d].", me, int(rc));
    return rc;
  }
  log.LogInfo(u"%s -- Create X86\\Sources\\Boot.wim success.", me);
  DeleteAllDirectory(medium + u"\\sources");
  const std::u16string bcd = root + u"\\BCD";
  const struct {
    uint32_t id;
    std::u16string target;
    const char16_t *extract_fail, *extract_ok, *copy_fail, *copy_ok;
  } stores[] = {
      {product ? 2002u : 2011u, medium + u"\\boot\\BCD", u"%s -- Extract Resource[AMD64+X86 BCD] to [%s] fail.",
       u"%s -- Extract Resource[AMD64+X86 BCD] to [%s] success.",
       u"%s -- replace AMD64+X86 BCD fail. From [%s] to [%s], error[%d].",
       u"%s -- replace AMD64+X86 BCD finish, From [%s] to [%s]."},
      {2003u, medium + u"\\EFI\\Microsoft\\boot\\BCD", u"%s -- Extract Resource[EFI BCD] to [%s] fail.",
       u"%s -- Extract Resource[EFI BCD] to [%s] success.", u"%s -- replace EFI BCD fail. From [%s] to [%s], error[%d].",
       u"%s -- replace EFI BCD finish, From [%s] to [%s]."},
  };
  for (const auto& s : stores) {
    if (const DWORD rc = ExtractResourceToFile(m_resources, u"BootF", s.id, bcd)) {
      log.LogError(s.extract_fail, me, bcd);
      return rc;
    }
    log.LogInfo(s.extract_ok, me, bcd);
    CreateDirectoryTree(s.target.substr(0, s.target.rfind(u'\\')));
    if (!CopyFileForce(bcd, s.target, false)) {
      const DWORD rc = plat::last_error() ? plat::last_error() : ERR_FILE_NOT_FOUND;
      log.LogError(s.copy_fail, me, bcd, s.target, int(rc));
      return rc;
    }
    log.LogInfo(s.copy_ok, me, bcd, s.target);
  }
  return 0;
}

int CMediaBuilderGenerator::CreateBootableISO(const ImageInfo& image, const BuildEnvInfo& env,
                                              const std::vector<std::u16string>* drivers, BuildStepSink* page) {
  SPLogger& log = SPLogger::Instance();
  const char16_t* me = u"CMediaBuilderGenerator::CreateBootableISO";
  const int platform = image.Platform;
  const bool aik = env.UseADKAIKVersion == KIT_AIK;
  log.LogInfo(u"%s", iso_stars);
  log.LogInfo(u"%s", iso_stars);
  log.LogInfo(u"%s -- Parameter1: Language(%d), strImgDstPath(%s), strImgName(%s), strCDLabel:(%s), "
              u"strBMRAutoCfgFile(%s), vstrDriverCfgFileList(0x%08x), pWorkingPage(0x%08x). ",
              me, image.Language, image.strImgDstPath, image.strImgName, image.strCDLabel, image.strBMRAutoCfgFile,
              uint32_t(drivers != nullptr), uint32_t(page != nullptr));
  log.LogInfo(platform == PLATFORM_X86     ? u"%s -- Parameter2: Platform: X86."
              : platform == PLATFORM_AMD64 ? u"%s -- Parameter2: Platform: AMD64."
                                           : u"%s -- Parameter2: Platform: X86 + AMD64.",
              me);
  log.LogInfo(u"%s -- Parameter3: Product(%s), UseADKAIKVersion(%s), CfgFile(%s), Q5QHomePath(%s), "
              u"UseLocalAIKPackagePath?(%d), AIKCDPath(%s).",
              me, env.Product ? u"TDX" : u"Q5Q", env.UseADKAIKVersion == KIT_ADK ? u"WInADK" : u"WinAIK", env.CfgFile,
              env.Q5QHomePath, env.UseLocalAIKPackagePath, env.AIKCDPath);
  if (drivers) log.LogInfo(u"%s -- Parameter4: Driver list length(%d).", me, int(drivers->size()));

  if (!gate(STEP_TEMP_FOLDER, nullptr, page, me,
            u"%s -- Cancel operation before Getting configuration file and temporary path."))
    return BUILD_CANCELLED;
  std::u16string root;
  if (const DWORD rc = GetTempDstPath(platform, &root); rc != 0 || root.empty()) {
    log.LogError(u"%s -- Get PEDR image temporary destination path fail[%d].", me, int(rc));
    return int(STEP_TEMP_FOLDER);
  }
  log.LogInfo(u"%s -- PEDR image temporary destination path[%s].", me, root);
  const std::u16string x86 = root + u"\\X86", amd64 = root + u"\\AMD64";
  {
    std::lock_guard<std::mutex> g(m_state->csLock);
    m_state->nBuildPlatform = platform;
    m_state->strTempPath = root;
    m_state->strX86Path = platform == PLATFORM_BOTH ? x86 : u"";
    m_state->strAMD64Path = platform == PLATFORM_BOTH ? amd64 : u"";
  }
  if (platform == PLATFORM_BOTH) {
    log.LogInfo(u"%s -- Because Image need X86/AMD64 two platforms, Two Sub PE path are[%s][%s].", me, x86, amd64);
    ImageInfo one = image;
    one.Platform = PLATFORM_X86;
    if (const int rc = CreateSingleWinPEImage(one, x86, env, drivers, page)) {
      log.LogError(u"%s -- Create WinPE X86 image to fail[%d].", me, rc);
      return rc;
    }
    log.LogInfo(u"%s -- Create WinPE X86 image to PETemp folder success!", me);
    one.Platform = PLATFORM_AMD64;
    if (const int rc = CreateSingleWinPEImage(one, amd64, env, drivers, page)) {
      log.LogError(u"%s -- Create WinPE AMD64 image to fail[%d].", me, rc);
      return rc;
    }
    log.LogInfo(u"%s -- Create WinPE AMD64 image to PETemp folder success!", me);
  } else {
    if (const int rc = CreateSingleWinPEImage(image, root, env, drivers, page)) {
      log.LogError(u"%s -- Create WinPE image to fail[%d], platform[%d].", me, rc, platform);
      return rc;
    }
    log.LogInfo(u"%s -- Create WinPE image to PETemp folder success!  platform[%d].", me, platform);
  }
  const std::u16string base = platform == PLATFORM_BOTH ? amd64 : root;
  const std::u16string tree = base + (aik ? u"\\ISO" : u"\\media");
  auto join = [&]() -> bool {
    if (platform != PLATFORM_BOTH) return true;
    if (const DWORD rc = PrepareBootISOForX86AMD64Platform(env.Product, env.UseADKAIKVersion, root, amd64, x86)) {
      log.LogError(u"%s -- Prepare AMD64+X86 WinPE boot.wim into AMD64 media folder, Fail[%d]!", me, int(rc));
      return false;
    }
    log.LogInfo(u"%s -- Prepare AMD64+X86 WinPE boot.wim into AMD64 media folder, Success!", me);
    return true;
  };

  if (image.bUSBStick) {
    if (!gate(STEP_USB, nullptr, page, me, u"%s -- cancel operation before copy WinPE system to USB stick."))
      return BUILD_CANCELLED;
    if (!join()) return int(STEP_USB);
    log.LogInfo(u"%s", iso_stars);
    log.LogInfo(u"%s -- Begin copy WinPE system[%s] to USB stick[%s]...", me, tree, image.strUSBDrive);
    // A stick whose medium is a FAT image is written through the image.
    const std::string medium = plat::storage::fat_medium_image(plat::utf16_to_utf8(image.strUSBDrive));
    if (const DWORD rc = medium.empty() ? CopyBMRDirectory(tree, image.strUSBDrive, true, false, false)
                                        : plat::storage::copy_tree_to_fat_medium(host_file(tree), medium)) {
      log.LogError(u"%s -- FAIL copy WinPE system[%s] to USB stick[%s], error[%d]...", me, tree, image.strUSBDrive,
                   int(rc));
      return int(STEP_USB);
    }
    log.LogInfo(u"%s -- Finish copy WinPE system[%s] to USB stick[%s]...", me, tree, image.strUSBDrive);
  } else {
    if (!gate(STEP_ISO, nullptr, page, me, u"%s -- cancel operation before create bootable CD."))
      return BUILD_CANCELLED;
    if (!join()) return int(STEP_ISO);
    // The label reaches oscdimg as one argument of its own, and only one it takes.
    if (!cd_label_allowed(image.strCDLabel)) {
      log.LogError(u"%s -- CD label (%s) is not 1 to 32 of A-Z, 0-9 and _, exit...", me, image.strCDLabel);
      return int(STEP_ISO);
    }
    const std::u16string iso = root + (platform == PLATFORM_X86     ? u"\\peimgx86.iso"
                                       : platform == PLATFORM_AMD64 ? u"\\peimgx64.iso"
                                                                    : u"\\peimg8664.iso");
    const std::u16string etfs = base + (aik ? u"\\etfsboot.com" : u"\\fwfiles\\etfsboot.com");
    const std::u16string efi = base + (aik ? u"\\efisys.bin" : u"\\fwfiles\\efisys.bin");
    const std::vector<std::u16string> argv =
        platform == PLATFORM_X86
            ? std::vector<std::u16string>{u"oscdimg.exe", u"-l" + image.strCDLabel, u"-n", u"-maxsize:4096",
                                          u"-b" + etfs, tree, iso}
            : std::vector<std::u16string>{u"oscdimg.exe", u"-l" + image.strCDLabel, u"-maxsize:4096", u"-n", u"-o",
                                          u"-bootdata:2#p0,e,b" + etfs + u"#pEF,e,b" + efi, tree, iso};
    std::u16string line;
    for (const auto& a : argv) line += (line.empty() ? u"" : u" ") + a;
    log.LogInfo(u"%s", iso_stars);
    log.LogInfo(u"%s -- Begin create bootable image [%s]...", me, line);
    const int64_t start = plat::clock().mono_ms();
    if (const DWORD rc = ExecuteCommand(argv)) {
      log.LogError(u"%s -- FAIL create bootable image [%s] process [0x%08x].", me, line, rc);
      return int(STEP_ISO);
    }
    if (!file_exists(iso)) {
      log.LogError(u"%s -- Fail create bootable image, the image[%s] doesn't been generated by oscdimg.", me, iso);
      return int(STEP_ISO);
    }
    log.LogInfo(u"%s -- Finish create bootable image[%s], costTime[%d ms].", me, iso,
                int(plat::clock().mono_ms() - start));
    std::u16string dest = image.strImgDstPath;
    if (dest.empty() || dest.back() != u'\\') dest += u'\\';
    dest += image.strImgName;
    if (!one_component(image.strImgName) || !CopyFileForce(iso, dest, false)) {
      const DWORD rc = plat::last_error() ? plat::last_error() : ERR_INVALID_PARAMETER;
      log.LogError(u"%s -- FAIL to copy image from temporary destination path(%s) to real destination path(%s). "
                   u"ERROR[%d].",
                   me, iso, dest, int(rc));
      return int(STEP_ISO);
    }
    log.LogError(u"%s -- Succeed to copy image from temporary destination path(%s) to real destination path(%s).", me,
                 iso, dest);
  }

  if (page) page->OnBuildStep(STEP_CLEAN_UP, nullptr);
  {
    std::lock_guard<std::mutex> g(m_state->csLock);
    if (m_state->bCancel) {
      log.LogError(u"%s -- Cancel operation before clean resource.", me);
      return BUILD_CANCELLED;
    }
    m_state->nStep = STEP_CLEAN_UP;
  }
  // After this gate no cancel has anything to stop: the folder goes without
  // the lock held across the deletes.
  log.LogInfo(u"%s", iso_stars);
  log.LogInfo(u"%s -- Begin Clean PEDR temporary folder and files ...", me);
  DeleteAllDirectory(root);
  log.LogInfo(u"%s -- Finish Clear PEDR temporary folder and files finish...", me);
  log.LogInfo(u"%s -- Create PEDR image procedure FINISH!", me);
  return 0;
}

}  // namespace mediabuilder
