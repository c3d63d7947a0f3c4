/// <reference types="svelte" />
/// <reference types="vite/client" />

declare const __TARNWICK_COMMIT__: string;
