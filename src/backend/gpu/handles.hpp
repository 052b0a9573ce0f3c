#pragma once
// The wgpu-native object handles the GPU layer hands around. They are the
// same opaque pointer types webgpu.h declares (repeating an identical typedef
// is allowed), so code that only passes handles along compiles whether or not
// the wgpu headers were found at build time.

extern "C" {
typedef struct WGPUAdapterImpl* WGPUAdapter;
typedef struct WGPUBindGroupImpl* WGPUBindGroup;
typedef struct WGPUBufferImpl* WGPUBuffer;
typedef struct WGPUCommandEncoderImpl* WGPUCommandEncoder;
typedef struct WGPUComputePipelineImpl* WGPUComputePipeline;
typedef struct WGPUDeviceImpl* WGPUDevice;
typedef struct WGPUInstanceImpl* WGPUInstance;
typedef struct WGPUQueueImpl* WGPUQueue;
}
