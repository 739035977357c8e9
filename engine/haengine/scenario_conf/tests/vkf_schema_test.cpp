#include "scenario_conf/vkf_schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "scenario_conf/conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_validity.h"
#include "utl/stream.h"
#include "utl/xml_document.h"

namespace {

// What the schema must hold, one row per item in document order, two blanks
// of indent per level below the document element. Rows name the recurring
// shapes and earlier subtrees ("same content as at") instead of repeating them.
// clang-format off
const char* const kContent[] = {
    "Version: Number \"5\"",
    "definitions",
    "  enums",
    "  objects",
    "    object ListRegistryPaths (id 250): registry-list shape",
    "    object Script (id 300; status True): script shape",
    "    object IOThrottler (id 350): throttle shape",
    "    object BandwidthThrottler (id 350): throttle shape",
    "    object Scheduler (id 400; status True): schedule shape",
    "    object RootDirFilter (id 500; status True): filter shape",
    "    object RootDir (id 3010)",
    "      Path: FullPath \"\"",
    "      ID: Number \"0\"",
    "      MatchAllKidsVolume: Bool \"True\"",
    "      DBdir: Bool \"True\"; \"False\" when Application is FileServer; \"False\" when Application is FullSystem",
    "      object FileRegExpr (id 500; status False): filter shape",
    "      object DirRegExpr (id 500; status False): filter shape",
    "      object DirPath (id 500; status False): filter shape",
    "    object NotifyByEmail (id 3620; status False): mail shape with OnErrorOnly",
    "    object Report (id 3500; status True)",
    "      SynchReportStatus: Bool \"True\"; check_kids_if_val \"True\"",
    "        SynchReportDetailed: Bool \"True\"",
    "      ReplReportStatus: Bool \"True\"; check_kids_if_val \"True\"",
    "        ReplReportTimeout: Number \"3600\"",
    "        ReplReportDetailed: Bool \"False\"",
    "      AssuredRecoveryReportStatus: Bool \"True\"; only if AssuredRecovery is True",
    "      title ReportsHandling",
    "        StoreReportOnThisHost: Bool \"False\"; check_kids_if_val \"True\"",
    "          ReportRetention: Number \"0\"",
    "          OnThisHostReportDir: DefFullPath \"\"",
    "        Delegate: Bool \"True\"",
    "        object ReportNotifyEmail (id 3620; status False): mail shape",
    "        object ReportScript (id 300; status False): script shape",
    "    object EventNotification (id 1120; status True)",
    "      object NotifyByEmail (id 3620; status False): mail shape with OnErrorOnly",
    "      object EventNotifScript (id 300; status False): script shape",
    "      Syslog: Bool \"False\"",
    "    object TriggerFile (id 4200; status False)",
    "      TargetFile: String \"\"",
    "      object TrigFileScript (id 300; status False): script shape",
    "    object AssuredRecoveryObj (id 4310; status False; only if AssuredRecovery is True)",
    "      object SchedulerAR (id 400; status False; prompted): schedule shape",
    "      StartDB: Bool \"True\"; removed if Application is FileServer",
    "        AutomaticStartDB: Bool \"True\"",
    "        object ARStartDBScript (id 300; status False): script shape",
    "      DbTesting: Bool \"True\"",
    "        AutomaticDbTest: Bool \"True\"; removed if Application is FileServer",
    "        object ARTestDBScript (id 300; status False): script shape",
    "      SuccessActOnline: Bool \"True\"; removed if Application is FileServer",
    "        object OnlineScript (id 300; status False): script shape",
    "      StopDB: Bool \"True\"; removed if Application is FileServer",
    "        AutomaticStopDB: Bool \"True\"",
    "        object ARStopDBScript (id 300; status False): script shape",
    "      SuccessActOffline: Bool \"True\"; check_kids_if_val \"True\"",
    "        ShadowCopy: Bool \"False\"; check_kids_if_val \"True\"",
    "          NumSnapsh: Number \"10\"; minimum 1",
    "          Volume: DefFullPath \"\"",
    "          StoreSize: Number \"0\"",
    "        object OfflineScript (id 300; status False): script shape",
    "    object Suspend (id 4400; status False)",
    "      OffLineShadowCopy: Bool \"True\"",
    "      NumSnapsh: Number \"10\"; minimum 1",
    "      Volume: DefFullPath \"\"",
    "      StoreSize: Number \"0\"",
    "      object SuspendScheduler (id 400; status False; prompted): schedule shape",
    "      object SuspendScript (id 300; status False): script shape",
    "      object SuspendOfflineScript (id 300; status False): script shape",
    "    title VSM",
    "      Number: Number \"10\"; minimum 1",
    "      Storage: DefFullPath \"\"",
    "      StorageSize: Number \"1073741824\"",
    "    object ReplicaScheduledTask (id 4300)",
    "      object AssuredRecoveryObj (id 4310; status False; only if AssuredRecovery is True): same content as at definitions / objects / AssuredRecoveryObj",
    "      object Suspend (id 4400; status False): same content as at definitions / objects / Suspend",
    "    object RedirectDNS (id 4700; status True; default status False when Application is HyperV; default status False when Application is FullSystem)",
    "      DNS_ServerIPs: MultiEntry, list of IPAddr; mandatory",
    "      DNS_TTL: Number \"60\"",
    "      AD_Integrated: Bool \"True\"",
    "        DNS_KeyFilename: DefFullPath \"\"",
    "      DNS_Scavenging: Bool \"True\"",
    "      MasterIPinDNS: MultiEntry, list of IPAddr; mandatory; removed if Application is HyperV",
    "      ReplicaIPinDNS: MultiEntry, list of IPAddr; mandatory; removed if Application is HyperV or FullSystem",
    "      VirtualMachineIPOnMasterinDNS: MultiEntry, list of IPAddr; mandatory; only if Application is HyperV",
    "      VirtualMachineIPOnReplicainDNS: MultiEntry, list of IPAddr; mandatory; only if Application is HyperV or FullSystem",
    "      DomainAdminName: Text \"\"; only if Application is FullSystem",
    "      DomainAdminPassword: Text \"\"; only if Application is FullSystem",
    "    object SwitchCompName (id 4770; status False; default status True when Application is FileServer)",
    "      MasterCompName: String \"\"",
    "      ReplicaCompName: String \"\"",
    "      WithReboot: Bool \"True\"; \"False\" when Application is FileServer",
    "      UseAlias: Bool \"False\"",
    "    object TraficRedirection (id 4600; status True)",
    "      MoveIP: Bool \"False\"; check_kids_if_val \"True\"",
    "        IPMask: MultiEntry, list of IPAdrMask; mandatory",
    "      object RedirectDNS (id 4700; status True; default status False when Application is HyperV; default status False when Application is FullSystem): same content as at definitions / objects / RedirectDNS",
    "      object SwitchCompName (id 4770; status False; default status True when Application is FileServer): same content as at definitions / objects / SwitchCompName",
    "      SwitchAlias: Bool \"False\"; check_kids_if_val \"True\"",
    "        AliasInfo: Text \"\"",
    "        AliasName: MultiEntry, list of String; mandatory",
    "      object ActiveToStandBy (id 300; status False): script shape",
    "      object StandByToActive (id 300; status False): script shape",
    "      object IdentifyTraffic (id 300; status False): script shape",
    "    object VirtualNetworkMapping (id 4450)",
    "      VirtualMachineUUID: String \"\"",
    "      MasterVirtualNetworkName: String \"\"",
    "      MasterVirtualNetworkUUID: String \"\"",
    "      ReplicaVirtualNetworkName: String \"\"",
    "      ReplicaVirtualNetworkUUID: String \"\"",
    "      ApplySourceAdapterSetting: Bool \"true\"",
    "      UseDHCP: Bool \"false\"",
    "      MacAddress: String \"\"",
    "      WinsPrimary: Text \"\"",
    "      WinsSecondary: Text \"\"",
    "      IPs: MultiEntry, list of IPAddr; mandatory",
    "      Subnets: MultiEntry, list of IPAddr; mandatory",
    "      Gateways: MultiEntry, list of IPAddr; mandatory",
    "      DNS: MultiEntry, list of IPAddr; mandatory",
    "    object Switchover (id 4500; status True)",
    "      HostName: String \"\"",
    "      VirtualNetworkMappingsEdit: Text \"\"",
    "      ListVirtualNetworkMappings: MultiEntry, list of objects 4450",
    "        object VirtualNetworkMapping (id 4450)",
    "          VirtualMachineUUID: String \"\"",
    "          MasterVirtualNetworkName: String \"\"",
    "          MasterVirtualNetworkUUID: String \"\"",
    "          ReplicaVirtualNetworkName: String \"\"",
    "          ReplicaVirtualNetworkUUID: String \"\"",
    "          ApplySourceAdapterSetting: Bool \"true\"",
    "          UseDHCP: Bool \"false\"",
    "          MacAddress: Text \"\"",
    "          WinsPrimary: Text \"\"",
    "          WinsSecondary: Text \"\"",
    "          IPs: MultiEntry, list of IPAddr; mandatory",
    "          Subnets: MultiEntry, list of IPAddr; mandatory",
    "          Gateways: MultiEntry, list of IPAddr; mandatory",
    "          DNS: MultiEntry, list of IPAddr; mandatory",
    "      PerformAutomatically: Bool \"False\"; \"True\" when Application is ControlService",
    "      RunReverse: Bool \"False\"; \"True\" when Application is ControlService",
    "      title hosts",
    "        MasterFQName: String \"\"",
    "        ReplicaFQName: String \"\"",
    "        VirtualMachineFQName: String \"\"; only if Application is HyperV",
    "      object TraficRedirection (id 4600; status True)",
    "        MoveIP: Bool \"False\"; check_kids_if_val \"True\"",
    "          IPMask: MultiEntry, list of IPAdrMask; mandatory",
    "        object RedirectDNS (id 4700; status True; default status False when Application is HyperV; default status False when Application is FullSystem): same content as at definitions / objects / RedirectDNS",
    "        object SwitchCompName (id 4770; status False; default status True when Application is FileServer): same content as at definitions / objects / SwitchCompName",
    "        SwitchAlias: Bool \"False\"; check_kids_if_val \"True\"",
    "          AliasInfo: Text \"\"",
    "          AliasName: MultiEntry, list of String; mandatory",
    "        object ActiveToStandBy (id 300; status False): script shape",
    "        object StandByToActive (id 300; status False): script shape",
    "        object IdentifyTraffic (id 300; status False): script shape",
    "        DisableMasterNetworkAdapters: Bool \"True\"",
    "      title is_alive",
    "        IsAliveTimeout: Number \"300\"; minimum 10",
    "        HeartbeatTimeout: Number \"30\"; minimum 3; maximum 86400",
    "        title CheckWith",
    "          SendPing: Bool \"True\"; check_kids_if_val \"True\"",
    "            PingIP: IPAddr \"0.0.0.0\"; check_if \"TraficRedirection.MoveIP\"; is_equal \"True\"",
    "            FromMasterPingIP: IPAddr \"0.0.0.0\"; check_if \"TraficRedirection.MoveIP\"; is_equal \"False\"",
    "            FromReplicaPingIP: IPAddr \"0.0.0.0\"; check_if \"TraficRedirection.MoveIP\"; is_equal \"False\"",
    "          ConnectToDB: Bool \"True\"; removed if Application is FileServer",
    "          object OnActive (id 300; status False): script shape",
    "          object OnStandBy (id 300; status False): script shape",
    "      title DBManagement",
    "        Automatic: Bool \"True\"; prompted",
    "        object StopDB (id 300; status False): script shape",
    "        object StartDB (id 300; status False): script shape",
    "      title VirtualMachine",
    "        VirtualNetworkMappingsEdit: Text \"\"",
    "        VirtualNetworkMappingsEditSwitchover: Text \"\"",
    "      object OnSuccessScript (id 300; status False): script shape",
    "      object OnFailureScript (id 300; status False): script shape",
    "      vCenterManagedIP: Text \"\"",
    "    object ScenarioInfo (id 8010)",
    "      ScenarioID: Number \"0\"",
    "      DescendantID: Number \"0\"",
    "      HostList: MultiEntry, list of objects 8020; mandatory",
    "        object HostProps (id 8020)",
    "          Host: String \"\"",
    "          IP: IPAddr \"0.0.0.0\"",
    "          Data_IP: IPAddr \"0.0.0.0\"",
    "          Port: Number \"25000\"",
    "          Index: Number \"1\"",
    "          Role: HostTask \"Master\"",
    "        object HostProps (id 8020)",
    "          Host: String \"\"",
    "          IP: IPAddr \"0.0.0.0\"",
    "          Data_IP: IPAddr \"0.0.0.0\"",
    "          Port: Number \"25000\"",
    "          Index: Number \"2\"",
    "          Role: HostTask \"Replica\"",
    "    object ScenarioFailoverInfo (id 8050)",
    "      ScenarioID: Number \"0\"",
    "      IsPrimary: Bool \"True\"",
    "    object ScenarioDependencySet (id 8070)",
    "      ScenarioID: Number \"0\"",
    "      DependencyScenID: MultiEntry, list of Number",
    "    object ScenarioRedundancySet (id 8060)",
    "      RedundancyName: String \"\"",
    "      RedundancyScenID: MultiEntry, list of Number",
    "    object MonitorService (id 5500)",
    "      ServiceName: String \"\"",
    "    object MonitorBackupVM (id 8080)",
    "      VMInstanceUUID: String \"\"",
    "object Scenario (id 1000)",
    "  Application: Application \"variable\"",
    "  Product: Product \"variable\"",
    "  AssuredRecovery: Bool \"variable\"",
    "  ConfigMode: ConfigMode \"Regular\"",
    "  ScenarioID: Number \"0\"",
    "  GroupID: Number \"0\"",
    "  VKF_VersionNumber: Number \"169\"",
    "  ScenarioName: String \"\"",
    "  ScenarioComment: Text \"\"",
    "  AutoStartVMAfterRestore: Bool \"False\"",
    "  RecoveryP2VSnapshot: Text \"\"",
    "  SystemStateRecovery: Bool \"False\"",
    "  IsBMRRestore: Bool \"False\"",
    "  IsP2P: Bool \"False\"",
    "  P2VApplianceHost: Text \"\"",
    "  P2VAppliancePort: Number \"0\"",
    "  ControlServiceHostName: String \"0\"",
    "  SystemStateProtection: Bool \"False\"",
    "    object SchedulerSysState (id 400; status True): schedule shape, every day \"0:00\"",
    "    DeleteSnapshotsScenario: Bool \"False\"",
    "    DefaultReplSpoolSpace: Number \"0\"",
    "  DescendantID: Number \"0\"; only if Product is Ha",
    "  IsForward: Bool \"True\"; only if Product is Ha",
    "  IsCDPScenario: Bool \"False\"",
    "    CDPRunTimeout: Number \"900\"",
    "  KeldraneIntegrated: Bool \"False\"; check_kids_if_val \"True\"",
    "    KeldraneName: String \"\"",
    "  KeldraneQ5QIntegrated: Bool \"False\"; check_kids_if_val \"True\"",
    "    KeldraneQ5QName: Text \"\"",
    "  VossmereIntegrated: Bool \"False\"; check_kids_if_val \"True\"",
    "    VossmereName: Text \"\"",
    "    VossmereUser: String \"\"",
    "    VossmerePass: String \"\"",
    "    ParentRootDirChecked: Text \"\"",
    "    VossmereUserUUID: Text \"\"",
    "    ListMonitorBackupVM: MultiEntry, list of objects 8080",
    "  RegistrySynchronization: Bool \"False\"; check_kids_if_val \"True\"; removed if Application is FullSystem",
    "    Interval: Number \"1\"; minimum 1",
    "  RecoveryNodeID: Number \"0\"",
    "  OriginalID: Number \"0\"",
    "  Signature: Number \"0\"",
    "  Version: String \"5.0\"",
    "  TemplateID: Number \"0\"",
    "  ListMonitorServices: MultiEntry, list of objects 5500",
    "  object Switchover (id 4500; status True; only if Product is Ha)",
    "    HostName: String \"\"",
    "    VirtualNetworkMappingsEdit: Text \"\"",
    "    ListVirtualNetworkMappings: MultiEntry, list of objects 4450",
    "    PerformAutomatically: Bool \"False\"; \"True\" when Application is ControlService",
    "    RunReverse: Bool \"False\"; \"True\" when Application is ControlService",
    "    title hosts: same content as at definitions / objects / Switchover / hosts",
    "    object TraficRedirection (id 4600; status True): same content as at definitions / objects / Switchover / TraficRedirection",
    "    title is_alive: same content as at definitions / objects / Switchover / is_alive",
    "    title DBManagement: same content as at definitions / objects / Switchover / DBManagement",
    "    title VirtualMachine",
    "      VirtualNetworkMappingsEdit: Text \"\"",
    "      VirtualNetworkMappingsEditSwitchover: Text \"\"",
    "    object OnSuccessScript (id 300; status False): script shape",
    "    object OnFailureScript (id 300; status False): script shape",
    "    vCenterManagedIP: Text \"\"",
    "  ReplicationMode: ReplicationMode \"Online\"; prompted",
    "    SyncWithReplacement: Bool \"False\"",
    "    Scheduling: Schedule \"WeeklyActivity\"; check_kids_if_val \"WeeklyActivity\"",
    "      object SchedulerReplMode (id 400; status False): schedule shape",
    "    ReplicationInterval: Number \"30\"",
    "  RotateJournalTimeout: Number \"0\"",
    "  AutoSynchronization: Bool \"True\"",
    "  SynchType: SynchronizationType \"BlockSynchronization\"; \"FileSynchronization\" when Application is FileServer; \"FileSynchronization\" when Application is IIS; \"BlockSynchronization\" when Application is FullSystem",
    "  ExcludeSameSizeFiles: Bool \"False\"; \"True\" when Application is FileServer; \"True\" when Application is IIS",
    "  FullQualifiedName: Text \"\"",
    "  BuildACL: Bool \"True\"; \"True\" when Application is FileServer; \"True\" when Application is HyperV; \"True\" when Application is ControlService",
    "  ReplaceACL: Bool \"False\"",
    "  SyncADS: Bool \"True\"",
    "  BuildShares: Bool \"False\"; prompted; \"True\" when Application is FileServer",
    "  KeepArchiveAttribute: Bool \"False\"",
    "  ReplicateCompressAttr: Bool \"False\"",
    "  MaintainWriteOrder: Bool \"True\"; to_keep \"?\"",
    "  Inject: Bool \"True\"; to_keep \"?\"",
    "  object External (id 6000; external; removed if Application is FileServer)",
    "  title SytemDefined",
    "    StopOnError: Bool \"False\"",
    "  StopScenario: Bool \"True\"",
    "  NumberOfSockets: NumberOfSocketsType \"Default\"",
    "  UserCredential: Text \"\"",
    "  title ManagerData",
    "    object Report (id 3500; status True)",
    "      SynchReportStatus: Bool \"False\"; check_kids_if_val \"True\"",
    "        SynchReportDetailed: Bool \"False\"",
    "      ReplReportStatus: Bool \"False\"; check_kids_if_val \"True\"",
    "        ReplReportTimeout: Number \"3600\"",
    "        ReplReportDetailed: Bool \"False\"",
    "      AssuredRecoveryReportStatus: Bool \"True\"; only if AssuredRecovery is True",
    "      title ReportsHandling",
    "        StoreReportOnThisHost: Bool \"True\"; check_kids_if_val \"True\"",
    "          ReportRetention: Number \"0\"",
    "          OnThisHostReportDir: DefFullPath \"\"",
    "        Delegate: Bool \"True\"",
    "        object ReportNotifyEmail (id 3620; status False): mail shape",
    "        object ReportScript (id 300; status False): script shape",
    "    object EventNotification (id 1120; status False)",
    "      object NotifyByEmail (id 3620; status False): mail shape with OnErrorOnly, but MailServerPort is typed Text",
    "      object EventNotifScript (id 300; status False): script shape",
    "      Syslog: Bool \"False\"",
    "  title ReplicationTree",
    "    object ReplNode (id 5000)",
    "      object CommonHostProps (id 100)",
    "        Host: String \"\"; prompted",
    "        IP: IPAddr \"0.0.0.0\"",
    "        Data_IP: IPAddr \"0.0.0.0\"",
    "        Port: Number \"25000\"",
    "        Index: Number \"1\"",
    "        Role: HostTask \"Master\"",
    "        Proxy: Bool \"False\"; prompted; check_kids_if_val \"True\"",
    "          Server: String \"\"",
    "          ProxyPort: Number \"80\"",
    "          Credential: Text \"\"",
    "        object SyncScriptBefore (id 300; status False; removed if Product is Rw): script shape",
    "        object SyncScriptAfter (id 300; status False; removed if Product is Rw): script shape",
    "        Compress: Bool \"False\"; prompted",
    "        object IOThrottler (id 350): throttle shape",
    "        CommonDBScheduledBookmarks: Bool \"False\"; prompted; removed if Application is FileServer",
    "          object SchedulerDBBM (id 400; status True): schedule shape, every day \"0:00,2:00,4:00,6:00,8:00,10:00,12:00,14:00,16:00,18:00,20:00,22:00\"",
    "        SpoolDirectory: DefFullPath \"\"",
    "        SpoolSpaceThreshold: Number \"0\"",
    "        FreeSpaceThreshold: Number \"1073741824\"",
    "        object Report (id 3500; status True; removed if Product is Rw)",
    "          SynchReportStatus: Bool \"True\"; check_kids_if_val \"True\"",
    "            SynchReportDetailed: Bool \"True\"",
    "          ReplReportStatus: Bool \"False\"; check_kids_if_val \"True\"",
    "            ReplReportTimeout: Number \"3600\"",
    "            ReplReportDetailed: Bool \"False\"",
    "          AssuredRecoveryReportStatus: Bool \"True\"; only if AssuredRecovery is True",
    "          title ReportsHandling: same content as at definitions / objects / Report / ReportsHandling",
    "        object EventNotification (id 1120; status True)",
    "          object NotifyByEmail (id 3620; status False): mail shape with OnErrorOnly",
    "          object EventNotifScript (id 300; status False): script shape",
    "          Syslog: Bool \"True\"",
    "        object TriggerFile (id 4200; status False): same content as at definitions / objects / TriggerFile",
    "        UserCredential: Text \"\"",
    "        object ListRegistryPaths_32 (id 250): registry-list shape",
    "        object ListRegistryPaths_64 (id 250): registry-list shape",
    "        ListRootDirs: MultiEntry, list of objects 3010; mandatory",
    "          object RootDir (id 3010): same content as at definitions / objects / RootDir",
    "      object ReplNode (id 5000)",
    "        object CommonHostProps (id 100)",
    "          Host: String \"\"; prompted",
    "          IP: IPAddr \"0.0.0.0\"",
    "          Data_IP: IPAddr \"0.0.0.0\"",
    "          Port: Number \"25000\"",
    "          Index: Number \"2\"",
    "          Role: HostTask \"Replica\"",
    "          EnableProxy: Bool \"False\"; prompted",
    "          object SyncScriptBefore (id 300; status False): script shape",
    "          object SyncScriptAfter (id 300; status False): script shape",
    "          Compress: Bool \"False\"; prompted",
    "          SpoolDirectory: DefFullPath \"\"",
    "          SpoolSpaceThreshold: Number \"0\"",
    "          FreeSpaceThreshold: Number \"1073741824\"",
    "          object Report (id 3500; status True; removed if Product is Rw): same content as at Scenario / ReplicationTree / ReplNode / CommonHostProps / Report",
    "          object EventNotification (id 1120; status True): same content as at Scenario / ReplicationTree / ReplNode / CommonHostProps / EventNotification",
    "          object TriggerFile (id 4200; status False): same content as at definitions / objects / TriggerFile",
    "          UserCredential: Text \"\"",
    "          object ListRegistryPaths_32 (id 250): registry-list shape",
    "          object ListRegistryPaths_64 (id 250): registry-list shape",
    "          ListRootDirs: MultiEntry, list of objects 3010; mandatory",
    "            object RootDir (id 3010): same content as at definitions / objects / RootDir",
    "          title ToCloud",
    "            CloudProvider: CloudProviderType \"AmazonEC2\"",
    "            CloudAccount: Text \"\"",
    "            CloudInstanceID: Text \"\"",
    "            CloudRegion: Text \"\"",
    "            CloudStopInstance: Bool \"False\"",
    "            CloudCleanUpResources: Bool \"False\"",
    "        object SpecificReplicaProps (id 150)",
    "          object BandwidthThrottler (id 350): throttle shape",
    "          SecureCommLevel: SecureCommunicationLevel \"0\"",
    "          KeepFilesDuringSynchron: Bool \"False\"",
    "          KeepFilesDuringReplication: Bool \"False\"",
    "          VMLocalDirectory: Text \"\"",
    "          RetainSystemState: Bool \"False\"",
    "            RetentionCount: Number \"8\"",
    "            SysStateSpoolDirectory: DefFullPath \"\"",
    "            SysStateSpoolSpaceThreshold: Number \"4096\"",
    "            SysStateFreeSpaceThreshold: Number \"1073741824\"",
    "            DeleteSnapshotsReplica: Bool \"False\"",
    "            MoveSnapshotsToNewDirectory: Bool \"True\"",
    "            Initial: Bool \"True\"",
    "          VirtualDiskFormat: VirtualHardDiskType \"DynamicallyExpanding\"; prompted",
    "          VirtualPlatformInfo: Text \"\"; prompted; only if Application is FullSystem",
    "          VirtualPlatformType: VirtualPlatformType \"HyperV\"; prompted; only if Application is FullSystem",
    "          VirtualPlatform: String \"\"; prompted; only if Application is FullSystem",
    "          VirtualPlatformPort: Number \"80\"; only if Application is FullSystem",
    "          SSLConnection: Bool \"False\"; only if Application is FullSystem",
    "          VMDataCenter: Text \"\"; only if Application is FullSystem",
    "            DC_id: Text \"\"",
    "          VMHostServer: Text \"\"; only if Application is FullSystem",
    "            host_server_id: Text \"\"",
    "          VMStorage: Text \"\"; only if Application is FullSystem",
    "            storage_id: Text \"\"",
    "            IsProvision: Bool \"True\"",
    "            HavCluster: Bool \"False\"",
    "            host_system_id: Text \"\"",
    "          VMResourcePool: Text \"\"; only if Application is FullSystem",
    "            resource_id: Text \"\"",
    "          title VirtualMachine",
    "            CPUInfo: Number \"1\"",
    "            MemoryInfo: Number \"1024\"",
    "            CloudInstanceType: CloudInstanceType \"15\"",
    "            VirtualMachineName: String \"\"; only if Application is FullSystem",
    "            EBSVolumeType: EC2EBSVolumeType \"gp2\"",
    "              EBSVolumeIOPSRatio: Number \"30\"",
    "            EBSVolumeEncryption: Bool \"False\"",
    "            NetworkAdapterType: VirtualMachineNICType \"E1000\"",
    "            CloudSecurityGroup: Text \"\"",
    "            CloudPrivateIPAddr: Text \"\"",
    "            VirtualNetworkMappingsEdit: Text \"\"",
    "            ListVirtualNetworkMappings: MultiEntry, list of objects 4450",
    "            VirtualNetworkMappingsEditSwitchover: Text \"\"",
    "            ListVirtualNetworkMappingsSwitchover: MultiEntry, list of objects 4460",
    "          StopDBOnRun: Bool \"True\"; removed if Application is FileServer",
    "          FailoverHost: Bool \"False\"",
    "          CDPHost: Bool \"False\"; only if Application is Exchange",
    "            CDPReportStatus: Bool \"True\"",
    "              CDPReportDetailed: Bool \"True\"",
    "          title KeldraneBackup",
    "            CreateVSS: Bool \"True\"",
    "            NumOfSnapshotSetToKeep: Number \"10\"; minimum 1",
    "            ShadowStorageVolume: DefFullPath \"\"",
    "            ShadowStorageMaxSize: Number \"1073741824\"",
    "          title Restore",
    "            Delay: Bool \"False\"; check_kids_if_val \"False\"",
    "              DelayTimeOut: Number \"10\"",
    "            DataRewind: Bool \"False\"; prompted; check_kids_if_val \"False\"",
    "              ReciveryInterval: Number \"0\"",
    "              MaxDiskSize: Number \"200\"",
    "              MaxBookmarkCount: Number \"12\"; minimum 1; maximum 50",
    "          title ReplacementAttempts",
    "            NumUnsuccAttempts: Number \"100\"",
    "            UnsuccAttemptsTimeout: Number \"600\"",
    "          title VSM: same content as at definitions / objects / VSM",
    "          object ReplicaScheduledTask (id 4300)",
    "            object AssuredRecoveryObj (id 4310; status False; prompted; only if AssuredRecovery is True)",
    "              object SchedulerAR (id 400; status False; prompted): schedule shape",
    "              StartDB: Bool \"True\"; removed if Application is FileServer",
    "                AutomaticStartDB: Bool \"True\"",
    "                object ARStartDBScript (id 300; status False): script shape",
    "              DbTesting: Bool \"True\"",
    "                AutomaticDbTest: Bool \"True\"; removed if Application is FileServer",
    "                object ARTestDBScript (id 300; status False): script shape",
    "              SuccessActOnline: Bool \"True\"; removed if Application is FileServer",
    "                object OnlineScript (id 300; status False): script shape",
    "              StopDB: Bool \"True\"; removed if Application is FileServer",
    "                AutomaticStopDB: Bool \"True\"",
    "                object ARStopDBScript (id 300; status False): script shape",
    "              SuccessActOffline: Bool \"True\"; check_kids_if_val \"True\"",
    "                ShadowCopy: Bool \"False\"; check_kids_if_val \"True\"",
    "                  NumSnapsh: Number \"10\"; minimum 1",
    "                  Volume: DefFullPath \"\"",
    "                  StoreSize: Number \"0\"",
    "                object OfflineScript (id 300; status False): script shape",
    "            object Suspend (id 4400; status False; prompted)",
    "              OffLineShadowCopy: Bool \"True\"",
    "              NumSnapsh: Number \"10\"; minimum 1",
    "              Volume: DefFullPath \"\"",
    "              StoreSize: Number \"0\"",
    "              object SuspendScheduler (id 400; status False; prompted): schedule shape",
    "              object SuspendScript (id 300; status False): script shape",
    "              object SuspendOfflineScript (id 300; status False): script shape",
    "object Group (id 8000)",
    "  GroupID: Number \"0\"",
    "  Product: Product \"variable\"",
    "  Group_VersionNumber: Number \"3\"",
    "  GroupType: GroupType \"regular\"",
    "  GroupName: String \"variable\"",
    "  Signature: Number \"0\"",
    "  GroupComment: Text \"\"",
    "  ScenarioList: MultiEntry, list of objects 8010; mandatory",
    "  ScenarioDependencyList: MultiEntry, list of objects 8070; mandatory",
    "  object GroupFailover (id 8030; status True; only if Product is Ha)",
    "    object Failover_together (id 8040; status True)",
    "      ExecScenFailoverConfig: Bool \"True\"",
    "      FailoverScenarioList: MultiEntry, list of objects 8050; mandatory",
    "    ScenarioRedundancyList: MultiEntry, list of objects 8060",
    "  object GroupEventNotification (id 8200; status False)",
    "    object GroupNotifyByEmail (id 8210; status False): mail shape with OnErrorOnly",
    "    object GroupEventNotifScript (id 8220; status False): script shape",
    "    Syslog: Bool \"False\"",
    "  object GroupReport (id 8100; status False)",
    "    title ReportsHandling",
    "      object GroupReportNotifyEmail (id 8110; status False): mail shape",
    "      object GroupReportScript (id 8120; status False): script shape",
};

// The id each object label must carry.
const std::map<std::string, std::string> kObjectIds = {
    {"ConfigDataHolder", "1"}, {"CommonHostProps", "100"}, {"SpecificReplicaProps", "150"},
    {"ListRegistryPaths", "250"}, {"ListRegistryPaths_32", "250"}, {"ListRegistryPaths_64", "250"},
    {"Script", "300"}, {"ReportScript", "300"}, {"EventNotifScript", "300"}, {"TrigFileScript", "300"},
    {"ARStartDBScript", "300"}, {"ARTestDBScript", "300"}, {"OnlineScript", "300"}, {"ARStopDBScript", "300"},
    {"OfflineScript", "300"}, {"SuspendScript", "300"}, {"SuspendOfflineScript", "300"},
    {"ActiveToStandBy", "300"}, {"StandByToActive", "300"}, {"IdentifyTraffic", "300"}, {"OnActive", "300"},
    {"OnStandBy", "300"}, {"StopDB", "300"}, {"StartDB", "300"}, {"OnSuccessScript", "300"},
    {"OnFailureScript", "300"}, {"SyncScriptBefore", "300"}, {"SyncScriptAfter", "300"},
    {"IOThrottler", "350"}, {"BandwidthThrottler", "350"}, {"Scheduler", "400"}, {"SchedulerAR", "400"},
    {"SuspendScheduler", "400"}, {"SchedulerSysState", "400"}, {"SchedulerReplMode", "400"},
    {"SchedulerDBBM", "400"}, {"RootDirFilter", "500"}, {"FileRegExpr", "500"}, {"DirRegExpr", "500"},
    {"DirPath", "500"}, {"Scenario", "1000"}, {"EventNotification", "1120"}, {"RootDir", "3010"},
    {"Report", "3500"}, {"NotifyByEmail", "3620"}, {"ReportNotifyEmail", "3620"}, {"TriggerFile", "4200"},
    {"ReplicaScheduledTask", "4300"}, {"AssuredRecoveryObj", "4310"}, {"Suspend", "4400"},
    {"VirtualNetworkMapping", "4450"}, {"Switchover", "4500"}, {"TraficRedirection", "4600"},
    {"RedirectDNS", "4700"}, {"SwitchCompName", "4770"}, {"ReplNode", "5000"}, {"MonitorService", "5500"},
    {"External", "6000"}, {"Group", "8000"}, {"ScenarioInfo", "8010"}, {"HostProps", "8020"},
    {"GroupFailover", "8030"}, {"Failover_together", "8040"}, {"ScenarioFailoverInfo", "8050"},
    {"ScenarioRedundancySet", "8060"}, {"ScenarioDependencySet", "8070"}, {"MonitorBackupVM", "8080"},
    {"GroupReport", "8100"}, {"GroupReportNotifyEmail", "8110"}, {"GroupReportScript", "8120"},
    {"GroupEventNotification", "8200"}, {"GroupNotifyByEmail", "8210"}, {"GroupEventNotifScript", "8220"},
};
// clang-format on

using attrs_t = std::map<std::string, std::string>;

struct node_s {
  std::string name;
  attrs_t attrs;
  std::vector<node_s> conds;  // relevant, irrelevant and switch_to_set_default, first in the element
  std::vector<node_s> kids;
  std::vector<std::string> same_as;
};

bool starts_with(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + separator.size())
    parts.push_back(text.substr(from, at - from));
  parts.push_back(text.substr(from));
  return parts;
}

std::string unquote(const std::string& text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
  ADD_FAILURE() << "not quoted: " << text;
  return text;
}

node_s data(const std::string& label, const std::string& type, const std::string& val, attrs_t flags = {}) {
  flags["label"] = label;
  flags["type"] = type;
  flags["val"] = val;
  return {"data", flags, {}, {}, {}};
}

// "Application is HyperV or FullSystem" and the like.
node_s condition(const std::string& kind, const std::string& text) {
  size_t is = text.find(" is ");
  EXPECT_NE(is, std::string::npos) << text;
  std::string label = text.substr(0, is);
  std::string val;
  for (const std::string& value : split(text.substr(is + 4), " or "))
    val += (val.empty() ? "" : ", ") + value;
  std::string type = label == "AssuredRecovery" ? "Bool" : label;
  EXPECT_TRUE(label == "Application" || label == "Product" || label == "AssuredRecovery") << text;
  return {kind, {{"label", label}, {"val", val}, {"type", type}}, {}, {}, {}};
}

node_s switch_to(const std::string& application, const std::string& val, const std::string& type) {
  return {"switch_to_set_default",
          {{"variable", "Application"}, {"case", application}, {"val", val}, {"type", type}},
          {},
          {},
          {}};
}

std::vector<node_s> shape(const std::string& tail) {
  if (tail == "script shape")
    return {data("Path", "FullPath", ""), data("Args", "Text", ""), data("DefaultArgs", "Text", "")};
  if (starts_with(tail, "schedule shape")) {
    std::string day;
    if (tail != "schedule shape") {
      EXPECT_TRUE(starts_with(tail, "schedule shape, every day ")) << tail;
      day = unquote(tail.substr(std::strlen("schedule shape, every day ")));
    }
    node_s week{"title", {{"label", "WeekDays"}}, {}, {}, {}};
    for (const char* name : {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"})
      week.kids.push_back(data(name, "Text", day));
    return {week, data("ExcludeDates", "MultiEntry", "Date")};
  }
  if (starts_with(tail, "mail shape")) {
    std::vector<node_s> mail;
    if (tail.find("with OnErrorOnly") != std::string::npos)
      mail.push_back(data("OnErrorOnly", "Bool", "False"));
    bool text_port = tail.find("but MailServerPort is typed Text") != std::string::npos;
    mail.push_back(data("MailServer", "String", ""));
    mail.push_back(data("MailServerPort", text_port ? "Text" : "Number", "25"));
    mail.push_back(data("EmailAddressTo", "MultiEntry", "String", {{"mandatory", "True"}}));
    mail.push_back(data("EmailAddressFrom", "String", ""));
    mail.push_back(data("MailAdvancedSettings", "Text", ""));
    return mail;
  }
  if (tail == "filter shape")
    return {data("ExcludeFilter", "Bool", "True"), data("ListFilters", "MultiEntry", "String")};
  if (tail == "throttle shape") return {data("23", "Number", "0")};
  if (tail == "registry-list shape") return {data("RegistryPaths", "MultiEntry", "Text")};
  ADD_FAILURE() << "unknown shape: " << tail;
  return {};
}

void set_tail(node_s& node, const std::string& tail) {
  const std::string same = "same content as at ";
  if (starts_with(tail, same))
    node.same_as = split(tail.substr(same.size()), " / ");
  else
    node.kids = shape(tail);
}

node_s parse_row(const std::string& row) {
  if (starts_with(row, "object ")) {
    size_t open = row.find(" (");
    size_t close = row.find(')', open);
    node_s node{"object", {{"label", row.substr(7, open - 7)}}, {}, {}, {}};
    for (const std::string& part : split(row.substr(open + 2, close - open - 2), "; ")) {
      if (starts_with(part, "id ")) {
        node.attrs["id"] = part.substr(3);
      } else if (starts_with(part, "status ")) {
        node.attrs["status"] = part.substr(7);
      } else if (part == "prompted" || part == "external") {
        node.attrs[part] = "True";
      } else if (starts_with(part, "only if ")) {
        node.conds.push_back(condition("relevant", part.substr(8)));
      } else if (starts_with(part, "removed if ")) {
        node.conds.push_back(condition("irrelevant", part.substr(11)));
      } else if (starts_with(part, "default status ")) {
        std::vector<std::string> words = split(part, " ");
        EXPECT_EQ(words.size(), 7u) << part;
        if (words.size() == 7) node.conds.push_back(switch_to(words[6], words[2], "Bool"));
      } else {
        ADD_FAILURE() << "unknown object parameter: " << part;
      }
    }
    if (close + 1 < row.size()) set_tail(node, row.substr(close + 3));
    return node;
  }
  size_t colon = row.find(": ");
  if (starts_with(row, "title ")) {
    node_s node{"title",
                {{"label", row.substr(6, colon == std::string::npos ? std::string::npos : colon - 6)}},
                {},
                {},
                {}};
    if (colon != std::string::npos) set_tail(node, row.substr(colon + 2));
    return node;
  }
  if (colon == std::string::npos) return {row, {}, {}, {}, {}};  // a bare element

  std::string label = row.substr(0, colon);
  std::vector<std::string> parts = split(row.substr(colon + 2), "; ");
  std::string type;
  std::string val;
  const std::string list = "MultiEntry, list of ";
  if (starts_with(parts[0], list)) {
    type = "MultiEntry";
    val = parts[0].substr(list.size());
    if (starts_with(val, "objects ")) val = val.substr(8);
  } else {
    size_t blank = parts[0].find(' ');
    type = parts[0].substr(0, blank);
    val = unquote(parts[0].substr(blank + 1));
  }
  node_s node = data(label, type, val);
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    size_t blank = part.find(' ');
    std::string key = part.substr(0, blank);
    if (part == "mandatory" || part == "prompted") {
      node.attrs[part] = "True";
    } else if (key == "minimum" || key == "maximum") {
      node.attrs[key] = part.substr(blank + 1);
    } else if (key == "check_kids_if_val" || key == "check_if" || key == "is_equal" || key == "to_keep") {
      node.attrs[key] = unquote(part.substr(blank + 1));
    } else if (starts_with(part, "only if ")) {
      node.conds.push_back(condition("relevant", part.substr(8)));
    } else if (starts_with(part, "removed if ")) {
      node.conds.push_back(condition("irrelevant", part.substr(11)));
    } else if (part.find("\" when Application is ") != std::string::npos) {
      size_t end = part.find("\" when Application is ");
      // SynchType's switches carry the type "Application"; the others the item's own type.
      node.conds.push_back(switch_to(part.substr(end + 22), unquote(part.substr(0, end + 1)),
                                     label == "SynchType" ? "Application" : type));
    } else {
      ADD_FAILURE() << "unknown data flag: " << part;
    }
  }
  return node;
}

std::string label_of(const node_s& node) {
  auto it = node.attrs.find("label");
  return it == node.attrs.end() ? node.name : it->second;
}

const node_s* find_path(const node_s& root, const std::vector<std::string>& path) {
  const node_s* at = &root;
  for (const std::string& step : path) {
    const node_s* next = nullptr;
    for (const node_s& kid : at->kids)
      if (label_of(kid) == step) {
        next = &kid;
        break;
      }
    if (!next) return nullptr;
    at = next;
  }
  return at;
}

void resolve(const node_s& root, node_s& node) {
  if (!node.same_as.empty()) {
    const node_s* source = find_path(root, node.same_as);
    EXPECT_NE(source, nullptr) << label_of(node);
    if (source) node.kids = source->kids;
    node.same_as.clear();
  }
  for (node_s& kid : node.kids) resolve(root, kid);
}

node_s expected_tree() {
  node_s root{"object", {{"label", "ConfigDataHolder"}, {"id", "1"}}, {}, {}, {}};
  std::vector<node_s*> stack{&root};
  for (const char* row : kContent) {
    size_t indent = std::strspn(row, " ");
    size_t depth = indent / 2;
    EXPECT_TRUE(indent % 2 == 0 && depth < stack.size()) << row;
    stack.resize(depth + 1);
    stack.back()->kids.push_back(parse_row(row + indent));
    stack.push_back(&stack.back()->kids.back());
  }
  resolve(root, root);
  return root;
}

std::vector<const xml_node_c*> elements(const xml_node_c* node) {
  std::vector<const xml_node_c*> kids;
  for (const xml_node_c* kid = node->first_child_node(); kid; kid = kid->next_sibling_node())
    if (kid->kind() == xml_node_c::kind_element) kids.push_back(kid);
  return kids;
}

attrs_t attributes(const xml_node_c* node) {
  attrs_t attrs;
  xml_attr_list_c* list = node->attributes();
  if (!list) return attrs;
  for (xml_attr_c* attr = list->first(); attr; attr = list->next(attr)) {
    bool fresh = attrs.emplace(attr->name(), attr->value() ? attr->value() : "").second;
    EXPECT_TRUE(fresh) << "repeated attribute " << attr->name();
  }
  return attrs;
}

std::string label_of(const xml_node_c* node) {
  const char* label = node->get_attribute("label");
  return label ? label : node->name();
}

// Counts the items compared so that a walk that stops early shows.
size_t compare(const node_s& want, const xml_node_c* have, const std::string& path) {
  EXPECT_STREQ(have->name(), want.name.c_str()) << path;
  EXPECT_EQ(attributes(have), want.attrs) << path;
  if (want.name == "enums") return 1;  // checked against the enumeration table
  std::vector<node_s> kids = want.conds;
  kids.insert(kids.end(), want.kids.begin(), want.kids.end());
  std::vector<const xml_node_c*> got = elements(have);
  EXPECT_EQ(got.size(), kids.size()) << path;
  size_t compared = 1;
  for (size_t i = 0; i < kids.size() && i < got.size(); ++i)
    compared += compare(kids[i], got[i], path + "/" + label_of(got[i]));
  return compared;
}

struct schema_doc_s {
  xml_document_c doc;
  bool loaded;
  schema_doc_s() : loaded(doc.load_from_str(vkf_schema_text().c_str(), true, true)) {}

  // Labels (or element names) from the document element down, joined by "/".
  const xml_node_c* at(const std::string& path) const {
    const xml_node_c* node = doc.root();
    for (const std::string& step : split(path, "/")) {
      const xml_node_c* next = nullptr;
      for (const xml_node_c* kid : elements(node))
        if (label_of(kid) == step) {
          next = kid;
          break;
        }
      if (!next) return nullptr;
      node = next;
    }
    return node;
  }
};

template <class F>
void walk(const xml_node_c* node, const std::string& path, F&& visit) {
  visit(node, path);
  for (const xml_node_c* kid : elements(node)) walk(kid, path + "/" + label_of(kid), visit);
}

void walk_items(vkf_item_c* item, const std::function<void(vkf_item_c*)>& visit) {
  visit(item);
  if (item->is_external()) return;  // foreign content
  for (xml_item_c* kid = item->first_child_item(); kid; kid = kid->next_sibling_item()) {
    vkf_item_c* v = vkf_item_c::from(kid);
    ASSERT_NE(v, nullptr);
    walk_items(v, visit);
  }
}

}  // namespace

TEST(VkfSchema, TextForm) {
  std::string text = vkf_schema_text();
  size_t count = vkf_schema_line_count();
  EXPECT_EQ(count, 1455u);
  EXPECT_EQ(text.find('\0'), std::string::npos);  // the built-in bytes end where the file does
  ASSERT_TRUE(starts_with(text, "<?xml version=\"1.0\"?>\n<object label=\"ConfigDataHolder\" id=\"1\">\n"));
  ASSERT_GE(text.size(), 10u);
  EXPECT_EQ(text.substr(text.size() - 10), "</object>\n");
  std::vector<std::string> lines = split(text, "\n");
  ASSERT_EQ(lines.size(), count + 1);  // the text ends with a line feed
  EXPECT_EQ(lines.back(), "");
  // One element per line: no line opens or closes two tags.
  for (size_t i = 0; i < count; ++i) {
    EXPECT_LE(std::count(lines[i].begin(), lines[i].end(), '<'), 1) << "line " << i + 1 << ": " << lines[i];
  }
}

TEST(VkfSchema, ContentMatchesItemByItem) {
  schema_doc_s schema;
  ASSERT_TRUE(schema.loaded);
  ASSERT_NE(schema.doc.root(), nullptr);
  node_s want = expected_tree();
  size_t compared = compare(want, schema.doc.root(), "ConfigDataHolder");
  size_t elements_in_doc = 0;
  walk(schema.doc.root(), "", [&](const xml_node_c* node, const std::string& path) {
    if (path.find("/definitions/enums") == std::string::npos) ++elements_in_doc;
  });
  EXPECT_EQ(compared, elements_in_doc + 1);  // + the enums element itself
}

TEST(VkfSchema, EnumerationsEqualTheTable) {
  schema_doc_s schema;
  ASSERT_TRUE(schema.loaded);
  const xml_node_c* enums = schema.at("definitions/enums");
  ASSERT_NE(enums, nullptr);
  std::vector<const xml_node_c*> declared = elements(enums);
  ASSERT_EQ(declared.size(), size_t{VKF_ENUM_COUNT});
  for (uint32_t e = 0; e < VKF_ENUM_COUNT; ++e) {
    const xml_node_c* decl = declared[e];
    EXPECT_STREQ(decl->name(), "enum");
    ASSERT_NE(decl->get_attribute("val"), nullptr) << vkf_enum_name(e);
    EXPECT_EQ(attributes(decl), (attrs_t{{"label", vkf_enum_name(e)}, {"val", decl->get_attribute("val")}}));
    std::vector<std::string> names;
    std::string name;
    for (const char* c = decl->get_attribute("val");; ++c) {
      if (*c && !std::strchr(", \t", *c)) {
        name += *c;
        continue;
      }
      if (!name.empty()) names.push_back(name);
      name.clear();
      if (!*c) break;
    }
    ASSERT_EQ(int64_t(names.size()), vkf_enum_count(e)) << vkf_enum_name(e);
    for (size_t v = 0; v < names.size(); ++v)
      EXPECT_EQ(names[v], vkf_enum_value_name(e, v)) << vkf_enum_name(e);
    // The one comment sits inside Type.
    std::vector<const xml_node_c*> inner = elements(decl);
    if (e == VKF_ENUM_TYPE) {
      ASSERT_EQ(inner.size(), 1u);
      EXPECT_STREQ(inner[0]->name(), "commnent");
      EXPECT_TRUE(attributes(inner[0]).empty());
      EXPECT_TRUE(elements(inner[0]).empty());
    } else {
      EXPECT_TRUE(inner.empty()) << vkf_enum_name(e);
    }
  }
}

TEST(VkfSchema, ObjectIdsAndDefinitionLookup) {
  schema_doc_s schema;
  ASSERT_TRUE(schema.loaded);
  size_t objects = 0;
  walk(schema.doc.root(), "ConfigDataHolder", [&](const xml_node_c* node, const std::string& path) {
    if (std::strcmp(node->name(), "object") != 0) return;
    ++objects;
    auto it = kObjectIds.find(label_of(node));
    ASSERT_NE(it, kObjectIds.end()) << path;
    EXPECT_STREQ(node->get_attribute("id"), it->second.c_str()) << path;
  });
  EXPECT_GT(objects, kObjectIds.size());
  // The first definition of id 350 is IOThrottler; BandwidthThrottler shares the id.
  const xml_node_c* found = nullptr;
  std::vector<std::string> with_350;
  for (const xml_node_c* def : elements(schema.at("definitions/objects"))) {
    const char* id = def->get_attribute("id");
    if (id && std::strcmp(id, "350") == 0) {
      if (!found) found = def;
      with_350.push_back(label_of(def));
    }
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(label_of(found), "IOThrottler");
  EXPECT_EQ(with_350, (std::vector<std::string>{"IOThrottler", "BandwidthThrottler"}));
  // External carries the external flag and no status.
  const xml_node_c* external = schema.at("Scenario/External");
  ASSERT_NE(external, nullptr);
  EXPECT_STREQ(external->get_attribute("external"), "True");
  EXPECT_EQ(external->get_attribute("status"), nullptr);
}

TEST(VkfSchema, ItemsThatDifferBetweenCopies) {
  schema_doc_s schema;
  ASSERT_TRUE(schema.loaded);
  // MailServerPort: Text only in the ManagerData event notification.
  std::vector<std::string> text_ports;
  size_t number_ports = 0;
  walk(schema.doc.root(), "ConfigDataHolder", [&](const xml_node_c* node, const std::string& path) {
    if (label_of(node) != "MailServerPort") return;
    std::string type = node->get_attribute("type");
    if (type == "Text")
      text_ports.push_back(path);
    else if (type == "Number")
      ++number_ports;
    else
      ADD_FAILURE() << path << " has type " << type;
    EXPECT_STREQ(node->get_attribute("val"), "25") << path;
  });
  EXPECT_EQ(text_ports,
            std::vector<std::string>{
                "ConfigDataHolder/Scenario/ManagerData/EventNotification/NotifyByEmail/MailServerPort"});
  EXPECT_EQ(number_ports, 10u);

  // Lower-case Bool defaults wherever the network mapping appears.
  struct {
    const char* label;
    const char* val;
  } const lower[] = {{"ApplySourceAdapterSetting", "true"}, {"UseDHCP", "false"}};
  for (const auto& c : lower) {
    size_t seen = 0;
    walk(schema.doc.root(), "", [&](const xml_node_c* node, const std::string& path) {
      if (label_of(node) != c.label) return;
      ++seen;
      EXPECT_STREQ(node->get_attribute("val"), c.val) << path;
      EXPECT_STREQ(node->get_attribute("type"), "Bool") << path;
    });
    EXPECT_EQ(seen, 2u) << c.label;
  }

  struct {
    const char* path;
    const char* type;
    const char* val;
  } const items[] = {
      {"definitions/objects/VirtualNetworkMapping/MacAddress", "String", ""},
      {"definitions/objects/Switchover/ListVirtualNetworkMappings/VirtualNetworkMapping/MacAddress", "Text",
       ""},
      {"Version", "Number", "5"},
      {"Scenario/VKF_VersionNumber", "Number", "169"},
      {"Scenario/Version", "String", "5.0"},
      {"Group/Group_VersionNumber", "Number", "3"},
  };
  for (const auto& c : items) {
    const xml_node_c* node = schema.at(c.path);
    ASSERT_NE(node, nullptr) << c.path;
    EXPECT_STREQ(node->get_attribute("type"), c.type) << c.path;
    EXPECT_STREQ(node->get_attribute("val"), c.val) << c.path;
  }
}

// What the configurator's checks will ask of every element: data items with
// accepted attributes and a known type, objects with a label and an id, and
// list entries naming a type or an object id the schema defines.
TEST(VkfSchema, EveryItemPassesTheElementChecks) {
  vkf_conf_c conf;
  ASSERT_TRUE(conf.tree()->load_from_text(vkf_schema_text().c_str()));
  ASSERT_NE(conf.tree()->root(), nullptr);
  std::map<std::string, size_t> object_ids;
  std::vector<vkf_item_c*> lists;
  std::vector<std::string> externals;
  size_t data_items = 0;
  walk_items(conf.tree()->root(), [&](vkf_item_c* item) {
    utl_stream_c where;
    std::string path = item->get_path(where);
    if (item->is_data()) {
      ++data_items;
      vkf_validity_c report;
      const char* label = nullptr;
      const char* type = nullptr;
      EXPECT_TRUE(conf._check_data_content(&report, item, true, &label, nullptr, &type, nullptr, nullptr,
                                           nullptr, nullptr))
          << path;
      EXPECT_EQ(report.count(), 0u) << path;
      EXPECT_TRUE(label && *label) << path;
      uint32_t enumeration = VKF_ENUM_COUNT;
      ASSERT_NE(type, nullptr) << path;
      EXPECT_NE(vkf_type_kind(type, &enumeration), VKF_TYPE_NONE) << path;
      EXPECT_STRNE(type, "Any") << path;
      if (std::strcmp(type, "MultiEntry") == 0) lists.push_back(item);
    } else if (item->is_object()) {
      vkf_validity_c report;
      bool ok = false;
      int32_t id = 0;
      const char* label = conf._check_object_content_get_name(item, &ok, &report, &id);
      EXPECT_TRUE(ok) << path;
      EXPECT_TRUE(label && *label) << path;
      EXPECT_GT(id, 0) << path;
      object_ids[std::to_string(id)]++;
      if (item->is_external()) externals.push_back(label ? label : "");
    }
  });
  EXPECT_GT(data_items, 500u);
  EXPECT_EQ(externals, std::vector<std::string>{"External"});
  size_t of_objects = 0;
  for (vkf_item_c* list : lists) {
    const char* val = list->attribute_text("val");
    ASSERT_NE(val, nullptr);
    uint32_t enumeration = VKF_ENUM_COUNT;
    if (vkf_type_kind(val, &enumeration) != VKF_TYPE_NONE) continue;
    ++of_objects;
    // Only the switch-over mapping list names an id that no object carries.
    utl_stream_c where;
    EXPECT_EQ(object_ids.count(val) == 0, std::strcmp(val, "4460") == 0) << list->get_path(where);
  }
  EXPECT_GT(of_objects, 10u);
}
