// Replaced by the bundler with the deployment's values when the page is built.
declare const __TRANSLATE_ENDPOINT__: string;
declare const __SUPABASE_ANON_KEY__: string;
