# Read by ctest after the list of cases of a test executable (cmake/olvarn.cmake,
# olvarn_test_costs): the cases that take longest get their time as COST, so that
# ctest starts them first and no long case runs alone at the end of the schedule.
# A case missing here costs nothing and starts in its turn; ctest keeps the times
# of its own runs (Testing/Temporary/CTestCostData.txt) and uses those once a
# build folder has run the tests. The seconds are those of a run beside the
# other cases (scripts/test); refresh the table when a case grows long.
# Input: _olvarn_cost_cases, the names of the executable's cases.
set(_olvarn_long_cases
  "MigrationWindowTest[.]TheWindowStaysAliveDuringALongStatement" 25
  "Installations/Chain[.]OneInstallationThroughEveryTool/WithoutDeclarationRow" 20
  "Installations/Chain[.]OneInstallationThroughEveryTool/WithAnEarlierDeclaration" 20
  "MigrationRunTest[.]RoadOfOneRun" 15
  "RendakModules[.]ARefusedStatementLosesNothing" 13
  "ChainApart[.]WendleSulveyThenRendakTakeTheInstallationTo131" 12
  "DessaryRunTest[.]AnInterruptedRunIsCompletedByTheNext" 11
  "DessaryOnAServer[.]AServerGoneMidRunIsTheReportedCauseAndTheNextRunCompletes" 11
  "Engines/UpdatersApartVariants[.]DBModulesRowsReadAsWritten/FDB" 9
  "FirebirdPrivateServer[.]GoneInTheMiddleOfATransactionAndBack" 7
  "RendakWindow[.]MigratesThenRefusesASecondRun" 6
  "RendakModules[.]AllModulesFromScratchThenAgain" 6
  "HTTPServerTest[.]SlowClientsFromManyAddressesLeaveRoomForOthers" 6
  "Engines/UpdatersApartVariants[.]EdgeInstallations/FDB" 6
  "Engines/OstrelRun[.]RefusalsLeaveTheDatabaseAsItWas/FDBServer" 6
  "WendleApart[.]MigratesTheInstallationModuleByModule" 5
  "RendakWindow[.]AFailedModuleIsShownAndKeepsTheValues" 5
  "RendakModules[.]RefusedChecks" 5
  "RendakModules[.]PartialStatesRunOnlyTheMissingStep" 5
  "P2PPrivateFile[.]LockHeldElsewhereIsGivenUpAfterAWhile" 5
  "Engines/KolvaneRun[.]AcceptedVersionsCreateTheSpoolerInTheArchive/FDBServer" 5
  "WendleWindow[.]MigratesTheInstallationTo129" 4
  "UpdaterFormTest[.]ShowsTheInstallationAndRunsOnAcceptedVersions" 4
  "SulveyApart[.]MigratesTheInstallationModuleByModule" 4
  "StructureCheck[.]LargeModel" 4
  "RendakModules[.]ProcessIndexInterruptedKeepsTheValues" 4
  "RendakApart[.]MigratesTheInstallationModuleByModule" 4
  "MigrationWindowTest[.]ModuleRowsShowThePasses" 4
  "MigrationWindowTest[.]AliasLinesAndTheStartButton" 4
  "Engines/UpdatersApartVariants[.]DBModulesRowsReadAsWritten/pgSQL" 4
  "Engines/KolvaneRun[.]RefusalsLeaveTheArchiveAsItWas/FDBServer" 4
  "Engines/KolvaneRun[.]AcceptedVersionsCreateTheSpoolerInTheArchive/FDB" 4
  "DessaryOnAServer[.]AWrongPasswordNamesTheAliasAndTheDatabaseThenTheRightOneRuns" 4
  "UpdaterFormTest[.]TypedPasswords" 3
  "SulveyModules[.]StructureModulesFromScratchThenApplied" 3
  "SDBFacade[.]MaxConnectionsWaitsThenFails" 3
  "RendakRun[.]BringsTheInstallationTo131" 3
  "QueryLogHook[.]AnUnconfirmedCheckpointTimesOut" 3
  "MigrationWindowTest[.]TheThreeProgramsRunToTheirFinalPanel" 3
  "MigrationWindowTest[.]ReferenceMenusAndModels" 3
  "MigrationWindowTest[.]HeaderAndFinalPanelLayout" 3
  "MigrationRunTest[.]AStopEndsTheRunAtTheNextStatement" 3
  "Engines/UpdatersApartVariants[.]EdgeInstallations/pgSQL" 3
  "Engines/PimlowRun[.]RefusalsLeaveTheDatabaseAsItWas/FDBServer" 3
  "Engines/OstrelRun[.]TheNewIndexIsWhatCounts/FDBServer" 3
)
list(LENGTH _olvarn_long_cases _olvarn_n)
math(EXPR _olvarn_last "${_olvarn_n} - 2")
foreach(_olvarn_case IN LISTS _olvarn_cost_cases)
  foreach(_olvarn_i RANGE 0 ${_olvarn_last} 2)
    list(GET _olvarn_long_cases ${_olvarn_i} _olvarn_re)
    if(_olvarn_case MATCHES "${_olvarn_re}")
      math(EXPR _olvarn_j "${_olvarn_i} + 1")
      list(GET _olvarn_long_cases ${_olvarn_j} _olvarn_cost)
      set_tests_properties("${_olvarn_case}" PROPERTIES COST ${_olvarn_cost})
      break()
    endif()
  endforeach()
endforeach()
