# The tests that start threads, or drive code that other threads share, as GoogleTest filters per
# test binary: whole suites, so that a new test of such a suite is covered without a change here.
# ctest labels them "concurrent" and the ThreadSanitizer build runs exactly those; any other test
# that starts a thread fails in the normal build (tests/support/thread_guard.cpp says which).
#
# Process, ChainTest, Rest and WaitWithBackoff start no thread of their own: they are here for
# what they share with threads elsewhere (cancellation from a signal watcher, the credential
# cache, the REST client's connection, the wait's clock).
set(QVEX_CONCURRENT_base
    "Context.*:Process.*:HTTP.*:InFlightLimit.*:RunLookups.*:TaskGroup.*:StatusLine.*:Logger.*")
set(QVEX_CONCURRENT_terraform "LineSplitter.*:Runner.*")
set(QVEX_CONCURRENT_aws
    "CredentialsProviderTest.*:ChainTest.*:FakeAWSTest.*:FakeSTSTest.*:LocalEndpointTest.*:MotoTest.*:ProtocolTest.*:S3FakeTest.*:S3MotoTest.*:SSOTest.*")
set(QVEX_CONCURRENT_k8s "CNITakeover.*:KubeconfigWriter.*:WholeRun.*:Rest.*:WaitWithBackoff.*")
set(QVEX_CONCURRENT_ssh "SshDialTest.*:SshServerTest.*")
set(QVEX_CONCURRENT_install "AccessEntries.*:DestroyOpening.*:EKSConfigMode.*:StandaloneSteps.*:StoreCheck.*:StoreOpening.*:StoreSync.*:UpdateKubeconfig.*")
set(QVEX_CONCURRENT_precheck "ImageSortTest.*:PrecheckLookups.*")
set(QVEX_CONCURRENT_app "KeptTexts.*")
