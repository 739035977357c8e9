#include "scenario_conf/index_tables.h"

#include <cstring>

// Table order is the order rows were first given out, not the schema's:
// later properties were appended, and a row number once used stays.

const vkf_table_row_s object_tag_table[vkf_tables_n::object_rows] = {
    {0, 0, "Scenario", 1000, 0},
    {1, 0, "Switchover", 4500, 0},
    {2, 1, "TraficRedirection", 4600, 0},
    {3, 2, "RedirectDNS", 4700, 0},
    {4, 2, "SwitchCompName", 4770, 0},
    {5, 2, "ActiveToStandBy", 300, 0},
    {6, 2, "StandByToActive", 300, 0},
    {7, 2, "IdentifyTraffic", 300, 0},
    {8, 1, "OnActive", 300, 0},
    {9, 1, "OnStandBy", 300, 0},
    {10, 1, "StopDB", 300, 0},
    {11, 1, "StartDB", 300, 0},
    {12, 1, "OnSuccessScript", 300, 0},
    {13, 1, "OnFailureScript", 300, 0},
    {14, 1, "VirtualNetworkMapping", 4450, 0},
    {15, 0, "MonitorService", 5500, 0},
    {16, 0, "MonitorBackupVM", 8080, 0},
    {17, 0, "ReplNode", 5000, 0},
    {18, 17, "CommonHostProps", 100, 0},
    {19, 17, "SpecificReplicaProps", 150, 0},
    {20, 18, "SyncScriptBefore", 300, 0},
    {21, 18, "SyncScriptAfter", 300, 0},
    {22, 0, "SchedulerReplMode", 400, 0},
    {23, 18, "TriggerFile", 4200, 0},
    {24, 23, "TrigFileScript", 300, 0},
    {25, 18, "RootDir", 3010, 0},
    {26, 25, "FileRegExpr", 500, 0},
    {27, 25, "DirRegExpr", 500, 0},
    {28, 25, "DirPath", 500, 0},
    {29, 18, "ListRegistryPaths", 250, 0},
    {30, 0, "External", 6000, 0},
    {31, 18, "IOThrottler", 350, 0},
    {32, 18, "Report", 3500, 0},
    {33, 32, "ReportNotifyEmail", 3620, 0},
    {34, 32, "ReportScript", 300, 0},
    {35, 18, "EventNotification", 1120, 0},
    {36, 35, "NotifyByEmail", 3620, 0},
    {37, 35, "EventNotifScript", 300, 0},
    {38, 19, "ReplicaScheduledTask", 4300, 0},
    {39, 38, "Suspend", 4400, 0},
    {40, 19, "BandwidthThrottler", 350, 0},
    {41, 39, "SuspendScript", 300, 0},
    {42, 39, "SuspendOfflineScript", 300, 0},
    {43, 39, "SuspendScheduler", 400, 0},
    {44, 38, "AssuredRecoveryObj", 4310, 0},
    {45, 44, "ARStartDBScript", 300, 0},
    {46, 44, "ARTestDBScript", 300, 0},
    {47, 44, "SchedulerAR", 400, 0},
    {48, 44, "OnlineScript", 300, 0},
    {49, 44, "ARStopDBScript", 300, 0},
    {50, 44, "OfflineScript", 300, 0},
    {51, 18, "ListRegistryPaths_32", 250, 0},
    {52, 18, "ListRegistryPaths_64", 250, 0},
    {53, 0, "SchedulerSysState", 400, 0},
    {54, 18, "SchedulerDBBM", 400, 0},
    {55, 55, "Group", 8000, 0},
    {56, 55, "ScenarioInfo", 8010, 0},
    {57, 56, "HostProps", 8020, 0},
    {58, 55, "ScenarioDependencySet", 8070, 0},
    {59, 55, "GroupFailover", 8030, 0},
    {60, 59, "Failover_together", 8040, 0},
    {61, 60, "ScenarioFailoverInfo", 8050, 0},
    {62, 59, "ScenarioRedundancySet", 8060, 0},
    {63, 55, "GroupEventNotification", 8200, 0},
    {64, 63, "GroupNotifyByEmail", 8210, 0},
    {65, 63, "GroupEventNotifScript", 8220, 0},
    {66, 55, "GroupReport", 8100, 0},
    {67, 66, "GroupReportNotifyEmail", 8110, 0},
    {68, 66, "GroupReportScript", 8120, 0},
};

// Flag: fixed.
const vkf_table_row_s scenario_data_table[vkf_tables_n::scenario_rows] = {
    {0, 0, "ScenarioID", 1, 0},  // Scenario
    {1, 0, "GroupID", 0, 0},  // Scenario
    {2, 0, "ConfigMode", 1, 0},  // Scenario
    {3, 0, "ScenarioName", 0, 0},  // Scenario
    {4, 0, "ScenarioComment", 0, 0},  // Scenario
    {5, 0, "Product", 0, 0},  // Scenario
    {6, 0, "DescendantID", 1, 0},  // Scenario
    {7, 0, "IsForward", 1, 0},  // Scenario
    {8, 0, "IsCDPScenario", 1, 0},  // Scenario
    {9, 0, "CDPRunTimeout", 1, 0},  // Scenario
    {10, 0, "KeldraneIntegrated", 1, 0},  // Scenario
    {11, 0, "KeldraneName", 0, 0},  // Scenario
    {12, 0, "RegistrySynchronization", 0, 0},  // Scenario
    {13, 0, "Interval", 0, 0},  // Scenario
    {14, 0, "KeldraneQ5QIntegrated", 1, 0},  // Scenario
    {15, 0, "KeldraneQ5QName", 0, 0},  // Scenario
    {16, 0, "VossmereIntegrated", 1, 0},  // Scenario
    {17, 0, "VossmereName", 0, 0},  // Scenario
    {18, 0, "VossmereUser", 0, 0},  // Scenario
    {19, 0, "VossmerePass", 0, 0},  // Scenario
    {20, 0, "AssuredRecovery", 0, 0},  // Scenario
    {21, 0, "VossmereUserUUID", 0, 0},  // Scenario
    {22, 0, "ParentRootDirChecked", 0, 0},  // Scenario
    {23, 0, "Application", 0, 0},  // Scenario
    {24, 0, "RecoveryNodeID", 1, 0},  // Scenario
    {25, 0, "OriginalID", 1, 0},  // Scenario
    {26, 0, "Signature", 0, 0},  // Scenario
    {27, 0, "Version", 1, 0},  // Scenario
    {28, 0, "TemplateID", 1, 0},  // Scenario
    {29, 1, "status", 0, 0},  // Switchover
    {30, 1, "HostName", 0, 0},  // Switchover
    {31, 1, "VirtualNetworkMappingsEdit", 0, 0},  // Switchover
    {32, 1, "PerformAutomatically", 0, 0},  // Switchover
    {33, 1, "MasterFQName", 0, 0},  // Switchover
    {34, 1, "ReplicaFQName", 0, 0},  // Switchover
    {35, 1, "VirtualMachineFQName", 0, 0},  // Switchover
    {36, 2, "status", 0, 0},  // TraficRedirection
    {37, 2, "MoveIP", 0, 0},  // TraficRedirection
    {38, 2, "IPMask", 0, 0},  // TraficRedirection
    {39, 3, "status", 0, 0},  // RedirectDNS
    {40, 3, "DNS_ServerIPs", 0, 0},  // RedirectDNS
    {41, 3, "DNS_TTL", 0, 0},  // RedirectDNS
    {42, 3, "AD_Integrated", 0, 0},  // RedirectDNS
    {43, 3, "DNS_Scavenging", 0, 0},  // RedirectDNS
    {44, 3, "DNS_KeyFilename", 0, 0},  // RedirectDNS
    {45, 3, "MasterIPinDNS", 0, 0},  // RedirectDNS
    {46, 3, "ReplicaIPinDNS", 0, 0},  // RedirectDNS
    {47, 3, "VirtualMachineIPOnMasterinDNS", 0, 0},  // RedirectDNS
    {48, 3, "VirtualMachineIPOnReplicainDNS", 0, 0},  // RedirectDNS
    {49, 4, "status", 0, 0},  // SwitchCompName
    {50, 4, "MasterCompName", 0, 0},  // SwitchCompName
    {51, 4, "ReplicaCompName", 0, 0},  // SwitchCompName
    {52, 4, "WithReboot", 0, 0},  // SwitchCompName
    {53, 4, "UseAlias", 0, 0},  // SwitchCompName
    {54, 2, "SwitchAlias", 0, 0},  // TraficRedirection
    {55, 2, "AliasInfo", 0, 0},  // TraficRedirection
    {56, 2, "AliasName", 0, 0},  // TraficRedirection
    {57, 5, "status", 0, 0},  // ActiveToStandBy
    {58, 5, "Path", 0, 0},  // ActiveToStandBy
    {59, 5, "Args", 0, 0},  // ActiveToStandBy
    {60, 5, "DefaultArgs", 0, 0},  // ActiveToStandBy
    {61, 6, "status", 0, 0},  // StandByToActive
    {62, 6, "Path", 0, 0},  // StandByToActive
    {63, 6, "Args", 0, 0},  // StandByToActive
    {64, 6, "DefaultArgs", 0, 0},  // StandByToActive
    {65, 7, "status", 0, 0},  // IdentifyTraffic
    {66, 7, "Path", 0, 0},  // IdentifyTraffic
    {67, 7, "Args", 0, 0},  // IdentifyTraffic
    {68, 7, "DefaultArgs", 0, 0},  // IdentifyTraffic
    {69, 1, "IsAliveTimeout", 0, 0},  // Switchover
    {70, 1, "HeartbeatTimeout", 0, 0},  // Switchover
    {71, 1, "SendPing", 0, 0},  // Switchover
    {72, 1, "PingIP", 0, 0},  // Switchover
    {73, 1, "FromMasterPingIP", 0, 0},  // Switchover
    {74, 1, "FromReplicaPingIP", 0, 0},  // Switchover
    {75, 1, "ConnectToDB", 0, 0},  // Switchover
    {76, 8, "status", 0, 0},  // OnActive
    {77, 8, "Path", 0, 0},  // OnActive
    {78, 8, "Args", 0, 0},  // OnActive
    {79, 8, "DefaultArgs", 0, 0},  // OnActive
    {80, 9, "status", 0, 0},  // OnStandBy
    {81, 9, "Path", 0, 0},  // OnStandBy
    {82, 9, "Args", 0, 0},  // OnStandBy
    {83, 9, "DefaultArgs", 0, 0},  // OnStandBy
    {84, 1, "Automatic", 0, 0},  // Switchover
    {85, 2, "DisableMasterNetworkAdapters", 0, 0},  // TraficRedirection
    {86, 1, "VirtualNetworkMappingsEditSwitchover", 0, 0},  // Switchover
    {87, 1, "vCenterManagedIP", 0, 0},  // Switchover
    {88, 10, "status", 0, 0},  // StopDB
    {89, 10, "Path", 0, 0},  // StopDB
    {90, 10, "Args", 0, 0},  // StopDB
    {91, 10, "DefaultArgs", 0, 0},  // StopDB
    {92, 11, "status", 0, 0},  // StartDB
    {93, 11, "Path", 0, 0},  // StartDB
    {94, 11, "Args", 0, 0},  // StartDB
    {95, 11, "DefaultArgs", 0, 0},  // StartDB
    {96, 12, "status", 0, 0},  // OnSuccessScript
    {97, 12, "Path", 0, 0},  // OnSuccessScript
    {98, 12, "Args", 0, 0},  // OnSuccessScript
    {99, 12, "DefaultArgs", 0, 0},  // OnSuccessScript
    {100, 13, "status", 0, 0},  // OnFailureScript
    {101, 13, "Path", 0, 0},  // OnFailureScript
    {102, 13, "Args", 0, 0},  // OnFailureScript
    {103, 13, "DefaultArgs", 0, 0},  // OnFailureScript
    {104, 0, "ReplicationMode", 0, 0},  // Scenario
    {105, 0, "SyncWithReplacement", 0, 0},  // Scenario
    {106, 0, "Scheduling", 0, 0},  // Scenario
    {107, 22, "status", 0, 0},  // SchedulerReplMode
    {108, 0, "ReplicationInterval", 0, 0},  // Scenario
    {109, 0, "RotateJournalTimeout", 0, 0},  // Scenario
    {110, 0, "AutoSynchronization", 0, 0},  // Scenario
    {111, 0, "SynchType", 0, 0},  // Scenario
    {112, 0, "ExcludeSameSizeFiles", 0, 0},  // Scenario
    {113, 0, "FullQualifiedName", 0, 0},  // Scenario
    {114, 0, "BuildACL", 0, 0},  // Scenario
    {115, 0, "ReplaceACL", 0, 0},  // Scenario
    {116, 0, "SyncADS", 0, 0},  // Scenario
    {117, 0, "BuildShares", 0, 0},  // Scenario
    {118, 0, "KeepArchiveAttribute", 0, 0},  // Scenario
    {119, 0, "ReplicateCompressAttr", 0, 0},  // Scenario
    {120, 0, "MaintainWriteOrder", 0, 0},  // Scenario
    {121, 0, "Inject", 0, 0},  // Scenario
    {122, 0, "StopOnError", 0, 0},  // Scenario
    {123, 0, "StopScenario", 0, 0},  // Scenario
    {124, 0, "NumberOfSockets", 0, 0},  // Scenario
    {125, 0, "UserCredential", 0, 0},  // Scenario
    {126, 0, "SystemStateProtection", 0, 0},  // Scenario
    {127, 0, "DeleteSnapshotsScenario", 0, 0},  // Scenario
    {128, 0, "DefaultReplSpoolSpace", 0, 0},  // Scenario
    {129, 53, "status", 0, 0},  // SchedulerSysState
    {130, 0, "SystemStateRecovery", 0, 0},  // Scenario
    {131, 0, "P2VApplianceHost", 0, 0},  // Scenario
    {132, 0, "AutoStartVMAfterRestore", 0, 0},  // Scenario
    {133, 0, "RecoveryP2VSnapshot", 0, 0},  // Scenario
    {134, 0, "P2VAppliancePort", 0, 0},  // Scenario
    {135, 0, "IsBMRRestore", 0, 0},  // Scenario
    {136, 0, "IsP2P", 0, 0},  // Scenario
    {137, 1, "RunReverse", 0, 0},  // Switchover
    {138, 3, "DomainAdminName", 0, 0},  // RedirectDNS
    {139, 3, "DomainAdminPassword", 0, 0},  // RedirectDNS
    {140, 0, "ListMonitorServices", 0, 0},  // Scenario
    {141, 0, "ListMonitorBackupVM", 0, 0},  // Scenario
    {142, 0, "ControlServiceHostName", 0, 0},  // Scenario
};

// Flag: also kept for the Manager at scenario level.
const vkf_table_row_s host_data_table[vkf_tables_n::host_rows] = {
    {0, 18, "Host", 0, 0},  // CommonHostProps
    {1, 18, "IP", 0, 0},  // CommonHostProps
    {2, 18, "Data_IP", 0, 0},  // CommonHostProps
    {3, 18, "Port", 0, 0},  // CommonHostProps
    {4, 18, "Index", 0, 0},  // CommonHostProps
    {5, 18, "Role", 0, 0},  // CommonHostProps
    {6, 18, "Compress", 0, 0},  // CommonHostProps
    {7, 31, "id", 0, 0},  // IOThrottler
    {8, 18, "SpoolDirectory", 0, 0},  // CommonHostProps
    {9, 18, "SpoolSpaceThreshold", 0, 0},  // CommonHostProps
    {10, 18, "FreeSpaceThreshold", 0, 0},  // CommonHostProps
    {11, 18, "Proxy", 0, 0},  // CommonHostProps
    {12, 18, "Server", 0, 0},  // CommonHostProps
    {13, 18, "ProxyPort", 0, 0},  // CommonHostProps
    {14, 18, "Credential", 0, 0},  // CommonHostProps
    {15, 18, "EnableProxy", 0, 0},  // CommonHostProps
    {16, 20, "status", 0, 0},  // SyncScriptBefore
    {17, 20, "Path", 0, 0},  // SyncScriptBefore
    {18, 20, "Args", 0, 0},  // SyncScriptBefore
    {19, 20, "DefaultArgs", 0, 0},  // SyncScriptBefore
    {20, 21, "status", 0, 0},  // SyncScriptAfter
    {21, 21, "Path", 0, 0},  // SyncScriptAfter
    {22, 21, "Args", 0, 0},  // SyncScriptAfter
    {23, 21, "DefaultArgs", 0, 0},  // SyncScriptAfter
    {24, 51, "RegistryPaths", 0, 0},  // ListRegistryPaths_32
    {25, 52, "RegistryPaths", 0, 0},  // ListRegistryPaths_64
    {26, 18, "UserCredential", 0, 0},  // CommonHostProps
    {27, 19, "Delay", 0, 0},  // SpecificReplicaProps
    {28, 19, "DelayTimeOut", 0, 0},  // SpecificReplicaProps
    {29, 19, "DataRewind", 0, 0},  // SpecificReplicaProps
    {30, 19, "ReciveryInterval", 0, 0},  // SpecificReplicaProps
    {31, 19, "MaxDiskSize", 0, 0},  // SpecificReplicaProps
    {32, 19, "MaxBookmarkCount", 0, 0},  // SpecificReplicaProps
    {33, 19, "StopDBOnRun", 0, 0},  // SpecificReplicaProps
    {34, 19, "BandWidth", 0, 0},  // SpecificReplicaProps
    {35, 19, "ShadowStorageVolume", 0, 0},  // SpecificReplicaProps
    {36, 19, "KeepFilesDuringSynchron", 0, 0},  // SpecificReplicaProps
    {37, 19, "KeepFilesDuringReplication", 0, 0},  // SpecificReplicaProps
    {38, 19, "FailoverHost", 0, 0},  // SpecificReplicaProps
    {39, 19, "CDPHost", 0, 0},  // SpecificReplicaProps
    {40, 19, "CDPReportStatus", 0, 0},  // SpecificReplicaProps
    {41, 19, "CDPReportDetailed", 0, 0},  // SpecificReplicaProps
    {42, 19, "NumUnsuccAttempts", 0, 0},  // SpecificReplicaProps
    {43, 19, "UnsuccAttemptsTimeout", 0, 0},  // SpecificReplicaProps
    {44, 19, "CreateVSS", 0, 0},  // SpecificReplicaProps
    {45, 19, "NumOfSnapshotSetToKeep", 0, 0},  // SpecificReplicaProps
    {46, 19, "SecureCommLevel", 0, 0},  // SpecificReplicaProps
    {47, 19, "ShadowStorageMaxSize", 0, 0},  // SpecificReplicaProps
    {48, 19, "Number", 0, 0},  // SpecificReplicaProps
    {49, 19, "Storage", 0, 0},  // SpecificReplicaProps
    {50, 19, "StorageSize", 0, 0},  // SpecificReplicaProps
    {51, 19, "VirtualDiskFormat", 0, 0},  // SpecificReplicaProps
    {52, 18, "CloudAccount", 0, 0},  // CommonHostProps
    {53, 18, "CloudInstanceID", 0, 0},  // CommonHostProps
    {54, 18, "CloudRegion", 0, 0},  // CommonHostProps
    {55, 18, "CloudProvider", 0, 0},  // CommonHostProps
    {56, 19, "Initial", 0, 0},  // SpecificReplicaProps
    {57, 23, "status", 0, 0},  // TriggerFile
    {58, 23, "TargetFile", 0, 0},  // TriggerFile
    {59, 24, "status", 0, 0},  // TrigFileScript
    {60, 24, "Path", 0, 0},  // TrigFileScript
    {61, 24, "Args", 0, 0},  // TrigFileScript
    {62, 24, "DefaultArgs", 0, 0},  // TrigFileScript
    {63, 32, "status", 1, 0},  // Report
    {64, 32, "SynchReportStatus", 1, 0},  // Report
    {65, 32, "SynchReportDetailed", 1, 0},  // Report
    {66, 32, "ReplReportStatus", 1, 0},  // Report
    {67, 32, "ReplReportTimeout", 1, 0},  // Report
    {68, 32, "ReplReportDetailed", 1, 0},  // Report
    {69, 32, "AssuredRecoveryReportStatus", 1, 0},  // Report
    {70, 32, "StoreReportOnThisHost", 1, 0},  // Report
    {71, 32, "ReportRetention", 1, 0},  // Report
    {72, 32, "OnThisHostReportDir", 1, 0},  // Report
    {73, 32, "Delegate", 1, 0},  // Report
    {74, 33, "status", 1, 0},  // ReportNotifyEmail
    {75, 33, "MailServer", 1, 0},  // ReportNotifyEmail
    {76, 33, "MailServerPort", 1, 0},  // ReportNotifyEmail
    {77, 33, "EmailAddressTo", 1, 0},  // ReportNotifyEmail
    {78, 33, "EmailAddressFrom", 1, 0},  // ReportNotifyEmail
    {79, 33, "MailAdvancedSettings", 1, 0},  // ReportNotifyEmail
    {80, 34, "status", 1, 0},  // ReportScript
    {81, 34, "Path", 1, 0},  // ReportScript
    {82, 34, "Args", 1, 0},  // ReportScript
    {83, 34, "DefaultArgs", 1, 0},  // ReportScript
    {84, 35, "status", 1, 0},  // EventNotification
    {85, 36, "status", 1, 0},  // NotifyByEmail
    {86, 36, "OnErrorOnly", 1, 0},  // NotifyByEmail
    {87, 36, "MailServer", 1, 0},  // NotifyByEmail
    {88, 36, "MailServerPort", 1, 0},  // NotifyByEmail
    {89, 36, "EmailAddressTo", 1, 0},  // NotifyByEmail
    {90, 36, "EmailAddressFrom", 1, 0},  // NotifyByEmail
    {91, 36, "MailAdvancedSettings", 1, 0},  // NotifyByEmail
    {92, 35, "Syslog", 1, 0},  // EventNotification
    {93, 37, "status", 1, 0},  // EventNotifScript
    {94, 37, "Path", 1, 0},  // EventNotifScript
    {95, 37, "Args", 1, 0},  // EventNotifScript
    {96, 37, "DefaultArgs", 1, 0},  // EventNotifScript
    {97, 44, "status", 0, 0},  // AssuredRecoveryObj
    {98, 47, "status", 0, 0},  // SchedulerAR
    {99, 44, "StartDB", 0, 0},  // AssuredRecoveryObj
    {100, 44, "AutomaticStartDB", 0, 0},  // AssuredRecoveryObj
    {101, 45, "status", 0, 0},  // ARStartDBScript
    {102, 45, "Path", 0, 0},  // ARStartDBScript
    {103, 45, "Args", 0, 0},  // ARStartDBScript
    {104, 45, "DefaultArgs", 0, 0},  // ARStartDBScript
    {105, 44, "DbTesting", 0, 0},  // AssuredRecoveryObj
    {106, 44, "AutomaticDbTest", 0, 0},  // AssuredRecoveryObj
    {107, 46, "status", 0, 0},  // ARTestDBScript
    {108, 46, "Path", 0, 0},  // ARTestDBScript
    {109, 46, "Args", 0, 0},  // ARTestDBScript
    {110, 46, "DefaultArgs", 0, 0},  // ARTestDBScript
    {111, 44, "SuccessActOnline", 0, 0},  // AssuredRecoveryObj
    {112, 48, "status", 0, 0},  // OnlineScript
    {113, 48, "Path", 0, 0},  // OnlineScript
    {114, 48, "Args", 0, 0},  // OnlineScript
    {115, 48, "DefaultArgs", 0, 0},  // OnlineScript
    {116, 44, "StopDB", 0, 0},  // AssuredRecoveryObj
    {117, 44, "AutomaticStopDB", 0, 0},  // AssuredRecoveryObj
    {118, 49, "status", 0, 0},  // ARStopDBScript
    {119, 49, "Path", 0, 0},  // ARStopDBScript
    {120, 49, "Args", 0, 0},  // ARStopDBScript
    {121, 49, "DefaultArgs", 0, 0},  // ARStopDBScript
    {122, 44, "SuccessActOffline", 0, 0},  // AssuredRecoveryObj
    {123, 44, "ShadowCopy", 0, 0},  // AssuredRecoveryObj
    {124, 44, "NumSnapsh", 0, 0},  // AssuredRecoveryObj
    {125, 44, "Volume", 0, 0},  // AssuredRecoveryObj
    {126, 44, "StoreSize", 0, 0},  // AssuredRecoveryObj
    {127, 50, "status", 0, 0},  // OfflineScript
    {128, 50, "Path", 0, 0},  // OfflineScript
    {129, 50, "Args", 0, 0},  // OfflineScript
    {130, 50, "DefaultArgs", 0, 0},  // OfflineScript
    {131, 39, "status", 0, 0},  // Suspend
    {132, 39, "OffLineShadowCopy", 0, 0},  // Suspend
    {133, 39, "NumSnapsh", 0, 0},  // Suspend
    {134, 39, "Volume", 0, 0},  // Suspend
    {135, 39, "StoreSize", 0, 0},  // Suspend
    {136, 43, "status", 0, 0},  // SuspendScheduler
    {137, 41, "status", 0, 0},  // SuspendScript
    {138, 41, "Path", 0, 0},  // SuspendScript
    {139, 41, "Args", 0, 0},  // SuspendScript
    {140, 41, "DefaultArgs", 0, 0},  // SuspendScript
    {141, 42, "status", 0, 0},  // SuspendOfflineScript
    {142, 42, "Path", 0, 0},  // SuspendOfflineScript
    {143, 42, "Args", 0, 0},  // SuspendOfflineScript
    {144, 42, "DefaultArgs", 0, 0},  // SuspendOfflineScript
    {145, 19, "RetainSystemState", 0, 0},  // SpecificReplicaProps
    {146, 19, "SysStateSpoolDirectory", 0, 0},  // SpecificReplicaProps
    {147, 19, "SysStateSpoolSpaceThreshold", 0, 0},  // SpecificReplicaProps
    {148, 19, "SysStateFreeSpaceThreshold", 0, 0},  // SpecificReplicaProps
    {149, 19, "RetentionCount", 0, 0},  // SpecificReplicaProps
    {150, 19, "DeleteSnapshotsReplica", 0, 0},  // SpecificReplicaProps
    {151, 19, "MoveSnapshotsToNewDirectory", 0, 0},  // SpecificReplicaProps
    {152, 54, "status", 0, 0},  // SchedulerDBBM
    {153, 19, "VMLocalDirectory", 0, 0},  // SpecificReplicaProps
    {154, 18, "CloudStopInstance", 0, 0},  // CommonHostProps
    {155, 18, "CloudCleanUpResources", 0, 0},  // CommonHostProps
    {156, 19, "VirtualPlatformType", 0, 0},  // SpecificReplicaProps
    {157, 19, "VirtualPlatform", 0, 0},  // SpecificReplicaProps
    {158, 19, "VirtualPlatformPort", 0, 0},  // SpecificReplicaProps
    {159, 19, "VirtualPlatformInfo", 0, 0},  // SpecificReplicaProps
    {160, 19, "DC_id", 0, 0},  // SpecificReplicaProps
    {161, 19, "VMStorage", 0, 0},  // SpecificReplicaProps
    {162, 19, "storage_id", 0, 0},  // SpecificReplicaProps
    {163, 19, "VMDataCenter", 0, 0},  // SpecificReplicaProps
    {164, 19, "VMHostServer", 0, 0},  // SpecificReplicaProps
    {165, 19, "VMResourcePool", 0, 0},  // SpecificReplicaProps
    {166, 19, "resource_id", 0, 0},  // SpecificReplicaProps
    {167, 19, "CPUInfo", 0, 0},  // SpecificReplicaProps
    {168, 19, "MemoryInfo", 0, 0},  // SpecificReplicaProps
    {169, 19, "VirtualMachineName", 0, 0},  // SpecificReplicaProps
    {170, 19, "IsProvision", 0, 0},  // SpecificReplicaProps
    {171, 19, "HavCluster", 0, 0},  // SpecificReplicaProps
    {172, 19, "CloudInstanceType", 0, 0},  // SpecificReplicaProps
    {173, 19, "EBSVolumeType", 0, 0},  // SpecificReplicaProps
    {174, 19, "EBSVolumeIOPSRatio", 0, 0},  // SpecificReplicaProps
    {175, 19, "EBSVolumeEncryption", 0, 0},  // SpecificReplicaProps
    {176, 19, "NetworkAdapterType", 0, 0},  // SpecificReplicaProps
    {177, 19, "SSLConnection", 0, 0},  // SpecificReplicaProps
    {178, 19, "CloudSecurityGroup", 0, 0},  // SpecificReplicaProps
    {179, 19, "host_server_id", 0, 0},  // SpecificReplicaProps
    {180, 19, "CloudPrivateIPAddr", 0, 0},  // SpecificReplicaProps
    {181, 19, "host_system_id", 0, 0},  // SpecificReplicaProps
    {182, 18, "CommonDBScheduledBookmarks", 0, 0},  // CommonHostProps
    {183, 19, "VirtualNetworkMappingsEdit", 0, 0},  // SpecificReplicaProps
    {184, 19, "VirtualNetworkMappingsEditSwitchover", 0, 0},  // SpecificReplicaProps
};

// Flag: fixed. The group properties, then the properties of the group lists' entries.
const vkf_table_row_s group_data_table[vkf_tables_n::group_rows + vkf_tables_n::group_list_info_rows] = {
    {0, 55, "GroupID", 1, 0},  // Group
    {1, 55, "Product", 0, 0},  // Group
    {2, 55, "Group_VersionNumber", 0, 0},  // Group
    {3, 55, "GroupType", 0, 0},  // Group
    {4, 55, "GroupName", 0, 0},  // Group
    {5, 55, "Signature", 0, 0},  // Group
    {6, 55, "GroupComment", 0, 0},  // Group
    {7, 60, "ExecScenFailoverConfig", 0, 0},  // Failover_together
    {8, 63, "status", 1, 0},  // GroupEventNotification
    {9, 64, "status", 1, 0},  // GroupNotifyByEmail
    {10, 64, "OnErrorOnly", 1, 0},  // GroupNotifyByEmail
    {11, 64, "MailServer", 1, 0},  // GroupNotifyByEmail
    {12, 64, "MailServerPort", 1, 0},  // GroupNotifyByEmail
    {13, 64, "EmailAddressTo", 1, 0},  // GroupNotifyByEmail
    {14, 64, "EmailAddressFrom", 1, 0},  // GroupNotifyByEmail
    {15, 64, "MailAdvancedSettings", 1, 0},  // GroupNotifyByEmail
    {16, 65, "status", 1, 0},  // GroupEventNotifScript
    {17, 65, "Path", 1, 0},  // GroupEventNotifScript
    {18, 65, "Args", 1, 0},  // GroupEventNotifScript
    {19, 65, "DefaultArgs", 1, 0},  // GroupEventNotifScript
    {20, 63, "Syslog", 1, 0},  // GroupEventNotification
    {21, 66, "status", 1, 0},  // GroupReport
    {22, 67, "status", 1, 0},  // GroupReportNotifyEmail
    {23, 67, "MailServer", 1, 0},  // GroupReportNotifyEmail
    {24, 67, "MailServerPort", 1, 0},  // GroupReportNotifyEmail
    {25, 67, "EmailAddressTo", 1, 0},  // GroupReportNotifyEmail
    {26, 67, "EmailAddressFrom", 1, 0},  // GroupReportNotifyEmail
    {27, 67, "MailAdvancedSettings", 1, 0},  // GroupReportNotifyEmail
    {28, 68, "status", 1, 0},  // GroupReportScript
    {29, 68, "Path", 1, 0},  // GroupReportScript
    {30, 68, "Args", 1, 0},  // GroupReportScript
    {31, 68, "DefaultArgs", 1, 0},  // GroupReportScript
    {32, 56, "ScenarioID", 0, 0},  // ScenarioInfo
    {33, 56, "DescendantID", 0, 0},  // ScenarioInfo
    {34, 61, "IsPrimary", 0, 0},  // ScenarioFailoverInfo
    {35, 62, "RedundancyScenID", 0, 0},  // ScenarioRedundancySet
    {36, 62, "RedundancyName", 0, 0},  // ScenarioRedundancySet
    {37, 58, "DependencyScenID", 0, 0},  // ScenarioDependencySet
};

const vkf_table_row_s* const group_list_info_table = group_data_table + vkf_tables_n::group_rows;

const vkf_table_row_s group_list_table[vkf_tables_n::group_lists] = {
    {0, 55, "ScenarioList", 56, 0},
    {1, 56, "HostList", 57, 0},
    {2, 60, "FailoverScenarioList", 61, 0},
    {3, 59, "ScenarioRedundancyList", 62, 0},
    {4, 55, "ScenarioDependencyList", 58, 0},
};

const vkf_table_row_s host_in_group_table[vkf_tables_n::host_in_group_rows] = {
    {0, 57, "Host", 0, 0},
    {1, 57, "IP", 1, 0},
    {2, 57, "Port", 3, 0},
    {3, 57, "Index", 4, 0},
    {4, 57, "Role", 5, 0},
};

namespace {

bool property_row(const vkf_table_row_s* table, uint32_t count, uint32_t row, uint32_t* object_row,
                  const char** label) {
  if (row >= count) return false;
  if (object_row) *object_row = static_cast<uint32_t>(table[row].parent);
  if (label) *label = table[row].label;
  return true;
}

class builtin_tables_c : public vkf_index_tables_c {
 public:
  const char* object_label(uint32_t row) const override {
    return row < vkf_tables_n::object_rows ? object_tag_table[row].label : nullptr;
  }
  bool scenario_row(uint32_t row, uint32_t* object_row, const char** label) const override {
    return property_row(scenario_data_table, vkf_tables_n::scenario_rows, row, object_row, label);
  }
  bool host_row(uint32_t row, uint32_t* object_row, const char** label) const override {
    return property_row(host_data_table, vkf_tables_n::host_rows, row, object_row, label);
  }
  bool group_row(uint32_t row, uint32_t* object_row, const char** label) const override {
    return property_row(group_data_table, vkf_tables_n::group_rows + vkf_tables_n::group_list_info_rows, row,
                        object_row, label);
  }
  uint32_t row_count(vkf_table_e table) const override {
    switch (table) {
      case VKF_OBJECT_TABLE:
        return vkf_tables_n::object_rows;
      case VKF_SCENARIO_TABLE:
        return vkf_tables_n::scenario_rows;
      case VKF_HOST_TABLE:
        return vkf_tables_n::host_rows;
      case VKF_GROUP_TABLE:
        return vkf_tables_n::group_rows + vkf_tables_n::group_list_info_rows;
    }
    return 0;
  }
  bool object_row(uint32_t row, uint32_t* parent_row, uint32_t* object_id) const override {
    if (row >= vkf_tables_n::object_rows) return false;
    if (parent_row) *parent_row = static_cast<uint32_t>(object_tag_table[row].parent);
    if (object_id) *object_id = object_tag_table[row].value;
    return true;
  }
  bool row_flag(vkf_table_e table, uint32_t row) const override {
    if (table == VKF_OBJECT_TABLE || row >= row_count(table)) return false;
    const vkf_table_row_s* rows = table == VKF_SCENARIO_TABLE ? scenario_data_table
                                  : table == VKF_HOST_TABLE   ? host_data_table
                                                              : group_data_table;
    return rows[row].value != 0;
  }
  uint32_t object_index_by_name(const char* label) const override {
    if (!label || !*label) return vkf_tables_n::object_rows;
    for (uint32_t i = 0; i < vkf_tables_n::object_rows; ++i)
      if (std::strcmp(object_tag_table[i].label, label) == 0) return i;
    return vkf_tables_n::object_rows;
  }
};

}  // namespace

const vkf_index_tables_c& builtin_vkf_index_tables() {
  // Never destroyed: a scenario's pool thread may still read a row while the
  // process exits.
  static const builtin_tables_c* tables = new builtin_tables_c;
  return *tables;
}
