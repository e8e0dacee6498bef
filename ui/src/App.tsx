// The root view. The shell with its steps and job states mounts here.
export function App() {
  return <div class="app" />;
}
