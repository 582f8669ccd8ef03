// Status check and last-error record, and the platform order, on a fake OpenCL loader.
#include "opencl/OpenCLWrapper.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "opencl/ClBinding.hpp"

namespace {

using MNN::OpenCL::OpenCLSymbols;

// The fake loader's platforms: names by index, and an optional failing name query.
std::vector<std::string> gNames;
// Index of the platform whose name query fails; -1 means none fails.
int gFailNameAt = -1;
cl_uint gLoaderCount = 0;  // platforms the loader reports (may differ from gNames.size())

// Ids start at 1 so that no fake platform has a null id; fakeIndex undoes the offset.
cl_platform_id fakeId(size_t i) { return reinterpret_cast<cl_platform_id>(i + 1); }
size_t fakeIndex(cl_platform_id id) { return reinterpret_cast<size_t>(id) - 1; }

cl_int CL_API_CALL fakeGetPlatformIDs(cl_uint n, cl_platform_id* ids, cl_uint* count) {
    if (count != nullptr) *count = gLoaderCount;
    // Fills no more than n ids and no more than the loader count, as a loader given a short array
    // would.
    for (cl_uint i = 0; ids != nullptr && i < n && i < gLoaderCount; ++i) ids[i] = fakeId(i);
    return CL_SUCCESS;
}

cl_int CL_API_CALL fakeGetPlatformInfo(cl_platform_id id, cl_platform_info what, size_t size, void* value, size_t*) {
    size_t i = fakeIndex(id);
    if (what != CL_PLATFORM_NAME) return CL_INVALID_VALUE;
    if (static_cast<int>(i) == gFailNameAt) return CL_OUT_OF_HOST_MEMORY;
    std::strncpy(static_cast<char*>(value), gNames.at(i).c_str(), size);
    return CL_SUCCESS;
}

class FakeLoader : public ::testing::Test {
protected:
    void SetUp() override {
        table.clGetPlatformIDs = fakeGetPlatformIDs;
        table.clGetPlatformInfo = fakeGetPlatformInfo;
        // Only the two platform entry points are installed, and the tests here call nothing else
        // through this table.
        MNN::OpenCL::setOpenCLSymbols(&table);
        // Reset for each test because the failing index is a global.
        gFailNameAt = -1;
    }
    void TearDown() override { MNN::OpenCL::setOpenCLSymbols(nullptr); }
    void platforms(std::vector<std::string> names) {
        gNames = std::move(names);
        // Keeps the reported count equal to the number of names.
        gLoaderCount = static_cast<cl_uint>(gNames.size());
    }
    // Calls cl::Platform::get and maps the returned platforms back to their fake names, in the
    // order returned.
    std::vector<std::string> ordered(int count = 0, cl_int* status = nullptr) {
        std::vector<cl::Platform> list;
        cl_int err = cl::Platform::get(&list, count);
        if (status != nullptr) *status = err;
        std::vector<std::string> out;
        for (const auto& p : list) out.push_back(gNames.at(fakeIndex(p())));
        return out;
    }
    OpenCLSymbols table;
};

TEST_F(FakeLoader, PlatformOrderTable) {
    struct Case {
        std::vector<std::string> loader, expected;
    } cases[] = {
        {{"Intel", "NVIDIA CUDA", "AMD APP"}, {"NVIDIA CUDA", "Intel", "AMD APP"}},
        {{"AMD APP", "Intel"}, {"AMD APP", "Intel"}},
        {{"Intel", "AMD APP"}, {"AMD APP", "Intel"}},
        {{"NVIDIA CUDA"}, {"NVIDIA CUDA"}},
        {{"Intel", "NVIDIA A", "NVIDIA B"}, {"NVIDIA A", "Intel", "NVIDIA B"}},
        {{"PoCL", "Intel", "Mesa"}, {"PoCL", "Intel", "Mesa"}},
        {{"Intel", "nvidia lower", "AMD"}, {"AMD", "nvidia lower", "Intel"}},
    };
    // As the table expects, the first platform named NVIDIA, or failing that AMD, is swapped to
    // the front and the others keep their places. The match is case-sensitive, so nvidia lower is
    // not taken.
    for (const auto& c : cases) {
        platforms(c.loader);
        cl_int err = -1;
        EXPECT_EQ(ordered(0, &err), c.expected);
        EXPECT_EQ(err, CL_SUCCESS);
    }
}

TEST_F(FakeLoader, PlatformQueryErrors) {
    std::vector<cl::Platform>* none = nullptr;
    EXPECT_EQ(cl::Platform::get(none, 0), CL_INVALID_VALUE);

    // A failing name query ends the call with its status, and nothing is stored.
    platforms({"Intel", "Mesa", "NVIDIA"});
    gFailNameAt = 1;
    std::vector<cl::Platform> list;
    EXPECT_EQ(cl::Platform::get(&list, 0), CL_OUT_OF_HOST_MEMORY);
    EXPECT_TRUE(list.empty());
}

TEST_F(FakeLoader, PlatformListSizedFromReturnedCount) {
    platforms({"Intel", "NVIDIA"});
    // Asking for one platform returns only the first the loader lists, so nothing is reordered.
    EXPECT_EQ(ordered(1), std::vector<std::string>{"Intel"});
    // Asking for more platforms than the loader has keeps only the real ones.
    EXPECT_EQ(ordered(5), (std::vector<std::string>{"NVIDIA", "Intel"}));
}

TEST(LastError, RecordFollowsFailedChecks) {
    velor_mnn_clear_last_cl_error();
    testing::internal::CaptureStdout();
    MNN_CHECK_CL_SUCCESS(CL_SUCCESS, "nothing");
    EXPECT_EQ(velor_mnn_get_last_cl_error(), 0);
    // -5 and -4 are CL_OUT_OF_RESOURCES and CL_MEM_OBJECT_ALLOCATION_FAILURE. Each failure prints
    // one line, and the later one replaces the record.
    MNN_CHECK_CL_SUCCESS(CL_OUT_OF_RESOURCES, "first");
    MNN_CHECK_CL_SUCCESS(CL_MEM_OBJECT_ALLOCATION_FAILURE, "second");
    // A later success keeps the failure recorded.
    MNN_CHECK_CL_SUCCESS(CL_SUCCESS, "after");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "CL ERROR CODE : -5, info:first \nCL ERROR CODE : -4, info:second \n");
    EXPECT_EQ(velor_mnn_get_last_cl_error(), CL_MEM_OBJECT_ALLOCATION_FAILURE);
    velor_mnn_clear_last_cl_error();
    EXPECT_EQ(velor_mnn_get_last_cl_error(), 0);
}

TEST(LastError, OtherThreadsFailuresAreInvisible) {
    velor_mnn_clear_last_cl_error();
    int seenThere = 0;
    testing::internal::CaptureStdout();
    // The record is per thread: the worker sees its own failure while the main thread's stays 0.
    std::thread worker([&] {
        MNN_CHECK_CL_SUCCESS(CL_INVALID_KERNEL_ARGS, "worker");
        seenThere = velor_mnn_get_last_cl_error();
    });
    worker.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(seenThere, CL_INVALID_KERNEL_ARGS);
    EXPECT_EQ(velor_mnn_get_last_cl_error(), 0);
}

TEST(Loader, OpensTheSystemLibrary) {
    OpenCLSymbols table;
    // Returns the path of the library it opened and fills the table from that library.
    const std::string path = MNN::OpenCL::loadOpenCLLibrary(&table);
    ASSERT_FALSE(path.empty());
    EXPECT_NE(table.clGetPlatformIDs, nullptr);
    EXPECT_NE(table.clEnqueueNDRangeKernel, nullptr);
}

}  // namespace
